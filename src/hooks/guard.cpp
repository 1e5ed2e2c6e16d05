/*
 * Splits a shell command at its control operators and checks each segment against a fixed set of
 * RE2 patterns for broad process kills; the first segment that matches decides, and the hook
 * answers with a deny in the shape of a PreToolUse answer. The patterns are compiled once, on
 * first use, into a function-local static shared by the splitter and the per-segment check. Only
 * Bash calls whose tool_input holds a non-empty string command are checked; any other input passes
 * with an empty answer.
 */
#include "hooks/guard.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "hooks/handlers.hpp"

namespace quorlane::hooks {
namespace {

struct GuardPatterns {
  // "&&" and "||" come before the single characters so each matches as one separator rather than
  // two.
  RE2 separator{"&&|\\|\\||[;&|\n]"};
  // Each command word must stand between whitespace or the segment's ends, so "mykillall" or
  // "skill" do not match.
  RE2 killall{"(^|\\s)killall(\\s|$)"};
  RE2 pkill{"(^|\\s)pkill(\\s|$)"};
  RE2 pidfile{"(^|\\s)(-F|--pidfile)(\\s|=|$)"};
  RE2 kill{"(^|\\s)kill(\\s|$)"};
  // Matches "-1" as a separate word, or "--" followed by a negative number, as in "kill -- -1234".
  RE2 group_target{"(^|\\s)-1(\\s|$)|(^|\\s)--\\s+-\\d+"};
};

const GuardPatterns& patterns() {
  static const GuardPatterns compiled;
  return compiled;
}

// The rules are tried in order and the first match names the kind; pkill with -F or --pidfile is
// let through, and plain kill is refused only with a group target: "kill -9 1234" passes, "kill -9
// -1" does not. An empty view means the segment passes.
std::string_view decide(std::string_view segment) {
  const auto& p = patterns();
  re2::StringPiece text(segment.data(), segment.size());
  if (RE2::PartialMatch(text, p.killall)) return "killall";
  if (RE2::PartialMatch(text, p.pkill) && !RE2::PartialMatch(text, p.pidfile)) {
    return "pkill (by name or -f pattern)";
  }
  if (RE2::PartialMatch(text, p.kill) && RE2::PartialMatch(text, p.group_target)) {
    return "kill on a process group / all processes (-1 / -- -<pgid>)";
  }
  return {};
}

}  // namespace

KillVerdict dangerousProcessKill(std::string_view command) {
  const RE2& separator = patterns().separator;
  std::size_t start = 0;
  for (;;) {
    re2::StringPiece match;
    // Searches from start to the end of the whole command; the match's offset from command.data()
    // marks where the current segment ends.
    bool found = separator.Match(re2::StringPiece(command.data(), command.size()), start,
                                 command.size(), RE2::UNANCHORED, &match, 1);
    std::size_t end =
        found ? static_cast<std::size_t>(match.data() - command.data()) : command.size();
    std::string_view description = decide(command.substr(start, end - start));
    if (!description.empty()) return {true, std::string(description)};
    if (!found) return {};
    // The next segment begins after the separator: for "make && pkill node" the segment "make "
    // passes, then " pkill node" is refused as pkill.
    start = end + match.size();
  }
}

std::string guardReason(std::string_view description) {
  return fmt::format(
      "Blocked: `{}` is a broad process kill, disabled in this broadcast container.\n\nThis "
      "container shares one PID namespace between your agent, the live broadcaster, and Claude "
      "itself. `pkill -f` matches by full command line and `killall`/`pkill <name>` match by "
      "process name \u2014 both ALSO match THIS Claude process (its command line embeds the "
      "project name and system prompt) and the broadcaster, so the kill terminates your own "
      "live session.\n\nTarget a specific PID instead:\n  \u2022 Capture the PID at launch:  "
      "mycmd & echo $! > /tmp/mycmd.pid   then   kill \"$(cat /tmp/mycmd.pid)\"\n  \u2022 Or "
      "kill by recorded pidfile:  pkill -F /tmp/mycmd.pid\n  \u2022 For `aspire run` / dev "
      "servers: kill the single PID you started, or use the tool's own stop command.\n\nDo NOT "
      "use `pkill -f <pattern>`, `pkill <name>`, `killall`, or `kill -1`.",
      description);
}

HookOutcome handleGuardInput(std::string_view stdin_bytes) {
  auto input = parseHookObject(stdin_bytes);
  if (!input) return {};
  std::string tool_name;
  // A tool_name of the wrong type is treated like any tool other than Bash: the call passes.
  if (!readStringField(*input, "tool_name", tool_name) || tool_name != "Bash") return {};
  std::string command;
  auto tool_input = input->find("tool_input");
  // When tool_input is missing or not an object, command stays empty and the call passes below.
  if (tool_input != input->end() && tool_input->is_object() &&
      !readStringField(*tool_input, "command", command)) {
    return {};
  }
  if (command.empty()) return {};
  KillVerdict verdict = dangerousProcessKill(command);
  if (!verdict.dangerous) return {};
  std::string reason = guardReason(verdict.description);
  OrderedJson answer;
  answer["decision"] = "block";
  answer["hookSpecificOutput"] = {{"hookEventName", "PreToolUse"},
                                  {"permissionDecision", "deny"},
                                  {"permissionDecisionReason", reason}};
  answer["reason"] = reason;
  // Status 2 with the reason on standard error as well as the JSON on standard output; OrderedJson
  // writes the keys in the order they were set.
  return {2, DumpJson(answer), reason + "\n"};
}

HookOutcome handleHookGuard() {
  // A read error leaves the input empty, which does not parse: the command runs.
  return handleGuardInput(ReadAllStdin().value_or(std::string()));
}

}  // namespace quorlane::hooks
