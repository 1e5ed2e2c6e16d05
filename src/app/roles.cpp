#include "app/roles.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/control_commands.hpp"
#include "app/orchestrator.hpp"
#include "app/orchestrator_options.hpp"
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
  if (rest.empty() || rest[0] != "serve") {
    core::WriteStderrLine("usage: quorlane mcp serve");
    return 1;
  }
  return mcp::RunServe({rest.begin() + 1, rest.end()});
}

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
  for (const char* name : {"LANG", "LC_ALL"}) {
    if (Getenv(name).empty()) SetProcessEnv(name, "C.UTF-8");
  }
}

int Execute(const std::vector<std::string>& args) {
  if (!args.empty()) {
    for (const auto& role : kRoles) {
      if (args[0] == role.word) return role.run({args.begin() + 1, args.end()});
    }
  }
  return RunOrchestrator(ScanOrchestratorOptions(args, EnvLookup()));
}

int Main(int argc, char** argv) {
  SetLocaleDefaults();
  InitExecutablePath(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + 1, argv + argc);
  return Execute(args);
}

}  // namespace quorlane::app
