/*
 * Chooses what runs from the first argument. Help and version are answered at once. A word from
 * the role table runs that role on the remaining arguments. Anything else, including no arguments,
 * starts the orchestrator with every argument scanned as options. Each role runs under RunGuarded.
 * Main sets the locale defaults and the executable path before any dispatch.
 */
#include "app/roles.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/control_commands.hpp"
#include "app/orchestrator.hpp"
#include "app/orchestrator_options.hpp"
#include "app/role_guard.hpp"
#include "app/sync_command.hpp"
#include "auth/login.hpp"
#include "core/debug.hpp"
#include "hooks/hook.hpp"
#include "mcp/server.hpp"
#include "panes/fkeybar.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "workspace/fkeys.hpp"

namespace quorlane::app {
namespace {

using RoleFn = int (*)(const std::vector<std::string>& rest);

int runMcp(const std::vector<std::string>& rest) {
  // Only "serve" continues, and only the words after it reach the server.
  if (rest.empty() || rest[0] != "serve") {
    core::WriteStderrLine("usage: quorlane mcp serve");
    return 1;
  }
  return mcp::RunServe({rest.begin() + 1, rest.end()});
}

constexpr std::string_view kUsage =
    "usage: quorlane [--attr KEY VALUE]... [--plugin NAME]... [--session-id ID | --resume ID|URL]\n"
    "                [--broadcast-id ID]\n"
    "       quorlane COMMAND [ARGS]\n"
    "\n"
    "Without a command, quorlane opens its lobby in tmux; from there you start a live broadcast\n"
    "of Claude Code that viewers watch in their browser. It needs a terminal (or a tmux pane).\n"
    "\n"
    "Commands:\n"
    "  login | logout           sign in to the service, or forget the stored login\n"
    "  sync --session-id ID [FILE.jsonl | --all]\n"
    "                           upload a past conversation to a broadcast\n"
    "  stop-broadcast [--message TEXT] [--conclusion TEXT]\n"
    "                           end the running broadcast\n"
    "  viewers                  print the current viewer count\n"
    "  cycle-agent next|prev    move to the next or previous agent window\n"
    "  hook EVENT               run by Claude Code's hooks (from the quorlane plug-in)\n"
    "  mcp serve                the MCP server Claude Code starts\n"
    "\n"
    "Options:\n"
    "  -h, --help               print this help\n"
    "  --version                print the version\n"
    "\n"
    "Environment: ORVANTA_SERVER names the service host; QUORLANE_HOME moves the state\n"
    "directory (~/.quorlane); QUORLANE_DEBUG=1 writes diagnostics to standard error.\n";

struct Role {
  std::string_view word;
  RoleFn run;
};

// Each word starts a one-shot role; any other first argument starts the orchestrator.
constexpr Role kRoles[] = {
    {"mcp", runMcp},
    {"hook", hooks::RunHook},
    {"sync", RunSync},
    {"login", auth::RunLogin},
    {"logout", auth::RunLogout},
    {"fkeybar", panes::RunFKeyBar},
    {"viewers", RunViewers},
    {"cycle-agent", RunCycleAgent},
    {"stop-broadcast", RunStopBroadcast},
    {"select-workspace", workspace::RunSelectWorkspace},
};

}  // namespace

void SetLocaleDefaults() {
  // Each variable is checked on its own, so a set LANG still leaves an empty LC_ALL defaulted.
  for (const char* name : {"LANG", "LC_ALL"}) {
    if (Getenv(name).empty()) SetProcessEnv(name, "C.UTF-8");
  }
}

int Execute(const std::vector<std::string>& args) {
  // Only the first argument is tested, so a later "--help" goes to the orchestrator's option scan,
  // which ignores it. Status 1 here means only that writing to standard output failed.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h"))
    return WriteAll(STDOUT_FILENO, kUsage) ? 0 : 1;
  if (!args.empty() && args[0] == "--version") {
    return WriteAll(STDOUT_FILENO, std::string("quorlane ") + QUORLANE_VERSION + "\n") ? 0 : 1;
  }
  if (!args.empty()) {
    // Words must match the first argument exactly; the word is dropped, so "sync --all" calls
    // RunSync with {"--all"}.
    for (const auto& role : kRoles) {
      if (args[0] != role.word) continue;
      return RunGuarded(role.word, [&] { return role.run({args.begin() + 1, args.end()}); });
    }
  }
  // A first argument outside the table, such as "--attr", arrives here with the full list.
  return RunGuarded("orchestrator",
                    [&] { return RunOrchestrator(ScanOrchestratorOptions(args, EnvLookup())); });
}

int Main(int argc, char** argv) {
  SetLocaleDefaults();
  // With argc of zero there is no argv[0], and an empty path is passed.
  InitExecutablePath(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + 1, argv + argc);
  return Execute(args);
}

}  // namespace quorlane::app
