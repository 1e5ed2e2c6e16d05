#!/usr/bin/env bash
# Peak resident memory and CPU use of the orchestrator over one minute of a live broadcast
# with one pane streaming steady output, against the local service and the ttyd stand-in,
# all in a private tmux server. Target: under 12 MiB resident.
# Usage: bench/orchestrator/run.sh [build dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-60}
work=$(mktemp -d /tmp/quorlane-bench-XXXXXX)
service_pid=""
cleanup() {
  # The broadcast's ttyd outlives an orchestrator that did not stop the broadcast: end the
  # ones this run started (their command lines name our private tmux socket).
  for p in $(pgrep -f -- "$work/tmux" || true); do kill "$p" 2>/dev/null || true; done
  TMUX_TMPDIR=$work tmux kill-server 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/home" "$work/project"
cp "$build/tools/ttyd/ttyd" "$work/bin/"
# A claude that streams a line every 20 ms, like a busy agent.
cat > "$work/bin/claude" <<'SH'
#!/usr/bin/env bash
case "${1:-}" in --version) echo "2.0.0 (Claude Code)"; exit 0 ;; update|install) exit 0 ;; esac
i=0; while :; do i=$((i + 1)); printf 'working on step %d: %s\n' "$i" "$(head -c 24 /dev/urandom | base64)"; sleep 0.02; done
SH
chmod +x "$work/bin/claude"
git -C "$work/project" init -q

"$build/tools/service/quorlane-service" --port 0 > "$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 50); do grep -q 'listening on' "$work/service.log" && break; sleep 0.1; done
host=$(grep -o '127.0.0.1:[0-9]*' "$work/service.log" | head -1)

export TMUX_TMPDIR=$work
unset TMUX
tmux new-session -d -s outer -x 160 -y 48 \
  "cd $work/project && echo \$\$ > $work/pid && exec env HOME=$work/home QUORLANE_HOME=$work/home ORVANTA_SERVER=$host PATH=$work/bin:/usr/bin:/bin $build/src/app/quorlane 2> $work/orch.err"
sock=$work/home/.quorlane/control.sock
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "orchestrator did not start:"; cat "$work/orch.err"; exit 1; }
pid=$(cat "$work/pid")
curl -s -X POST --unix-socket "$sock" http://localhost/start-stream -d '{}' > /dev/null
for _ in $(seq 100); do
  curl -s --unix-socket "$sock" http://localhost/status | grep -q '"phase":"live"' && break
  sleep 0.2
done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
start_cpu=$(cpu)
start=$(date +%s.%N)
peak_rss=0
for _ in $(seq "$seconds"); do
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
  sleep 1
done
end=$(date +%s.%N)
echo "largest mappings (resident KiB, private dirty KiB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anon]" : $6 }
     /^Rss:/ { rss[name] += $2 } /^Private_Dirty:/ { dirty[name] += $2 }
     END { for (n in rss) printf "%8d %8d  %s\n", rss[n], dirty[n], n }' "/proc/$pid/smaps" |
  sort -rn | head -8
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
used=$(( $(cpu) - start_cpu ))
frames=$(curl -s "http://$host/_inspect/ws?path=/api/lives/broadcast/ws" | grep -o '"opcode":"binary"' | wc -l)
awk -v hwm="$hwm" -v peak="$peak_rss" -v used="$used" -v ticks="$ticks" -v s="$start" -v e="$end" -v f="$frames" 'BEGIN {
  printf "peak resident (VmHWM)   %.1f MiB\n", hwm / 1024
  printf "largest sampled RSS     %.1f MiB\n", peak / 1024
  printf "CPU over %.0f s           %.2f s (%.1f%% of one core)\n", e - s, used / ticks, 100 * used / ticks / (e - s)
  printf "output frames relayed   %d\n", f
}'
