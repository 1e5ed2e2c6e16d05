#!/usr/bin/env bash
# Stages `cmake --install` (layout) or builds the Debian package and unpacks it (deb), then
# checks what a user gets: quorlane on PATH through bin/, the executable and its Claude Code
# plug-in side by side, and every hook command of the plug-in reaching a hook word that the
# installed executable knows.
set -euo pipefail
mode=$1 build=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

case $mode in
  layout)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    root="$work/prefix"
    ;;
  deb)
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
    deb=$(ls "$work"/pkg/quorlane_*.deb)
    info=$(dpkg-deb -f "$deb" Package Depends)
    echo "$info"
    depends=$(dpkg-deb -f "$deb" Depends)
    names=$(sed 's/ *([^)]*)//g; s/, /\n/g' <<<"$depends")
    for want in tmux git curl ca-certificates libcurl4 libzip4 libc6 libstdc++6 libre2-9; do
      grep -qxF "$want" <<<"$names" || fail "Depends lacks $want: $depends"
    done
    dpkg-deb -x "$deb" "$work/root"
    root="$work/root/usr"
    ;;
  *) fail "unknown mode $mode" ;;
esac

[ -L "$root/bin/quorlane" ] || fail "bin/quorlane is not a link"
[ "$(readlink "$root/bin/quorlane")" = ../lib/quorlane/quorlane ] || fail "bin/quorlane points elsewhere"
[ -x "$root/lib/quorlane/quorlane" ] || fail "lib/quorlane/quorlane missing"
plugin="$root/lib/quorlane/claude-plugin"
[ -f "$plugin/.claude-plugin/plugin.json" ] || fail "plug-in manifest missing"
[ -f "$plugin/hooks/hooks.json" ] || fail "hooks.json missing"
cmp -s "$plugin/hooks/hooks.json" "$source/claude-plugin/hooks/hooks.json" || fail "hooks.json differs from the source"

version=$(PATH="$root/bin:$PATH" quorlane --version)
[ "$version" = "quorlane $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$plugin/.claude-plugin/plugin.json")" ] ||
  fail "version $version does not match the plug-in's"

# Each hook command, run as Claude Code runs it (sh -c with CLAUDE_PLUGIN_ROOT set), outside any
# broadcast: it must find the executable and exit 0 with nothing on standard output.
home="$work/home"
mkdir -p "$home"
python3 - "$plugin/hooks/hooks.json" >"$work/commands" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
# Which hook word each Claude Code event runs; PreToolUse also runs the guard on Bash.
want = {
    "SessionStart": ["session"], "UserPromptSubmit": ["prompt"], "PreToolUse": ["tool", "guard"],
    "PostToolUse": ["post-tool"], "PermissionRequest": ["permission-request"], "Stop": ["stop"],
    "SubagentStart": ["subagent-start"], "SubagentStop": ["subagent-stop"],
    "TaskCreated": ["task-created"], "TaskCompleted": ["task-completed"],
    "PreCompact": ["pre-compact"], "PostCompact": ["post-compact"],
}
got = {e: [h["command"].rsplit(" hook ", 1)[1] for g in gs for h in g["hooks"]]
       for e, gs in config["hooks"].items()}
assert got == want, got
guard = [g for g in config["hooks"]["PreToolUse"] if g["hooks"][0]["command"].endswith(" guard")]
assert guard[0]["matcher"] == "Bash", guard
for event, groups in config["hooks"].items():
    for group in groups:
        for hook in group["hooks"]:
            assert hook["type"] == "command", event
            assert "${CLAUDE_PLUGIN_ROOT}" in hook["command"], event
            print(event + "\t" + hook["command"])
PY
while IFS=$'\t' read -r event command; do
  out=$(cd "$home" && echo '{"session_id":"00000000-0000-4000-8000-000000000000","hook_event_name":"'"$event"'","cwd":"'"$home"'","transcript_path":""}' |
    env -i PATH=/usr/bin:/bin HOME="$home" QUORLANE_HOME="$home" CLAUDE_PLUGIN_ROOT="$plugin" sh -c "$command") ||
    fail "$event: '$command' failed"
  [ -z "$out" ] || fail "$event: '$command' printed '$out' outside a broadcast"
done <"$work/commands"
# An unknown word fails with the usage: the loop above really reached the hook role.
if (cd "$home" && CLAUDE_PLUGIN_ROOT="$plugin" sh -c '"${CLAUDE_PLUGIN_ROOT}/../quorlane" hook no-such-event' </dev/null >/dev/null 2>&1); then
  fail "an unknown hook word succeeded"
fi
echo "$mode: ok"
