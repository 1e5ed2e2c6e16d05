#include "app/orchestrator.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "auth/token_store.hpp"
#include "control/control_server.hpp"
#include "core/debug.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "mcp/mcp_config.hpp"
#include "orchestrator/background.hpp"
#include "orchestrator/chat.hpp"
#include "orchestrator/state_machine.hpp"
#include "orchestrator/stream.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "relay/broadcast.hpp"
#include "relay/pane_hooks.hpp"
#include "telemetry/tracing.hpp"
#include "ui/program.hpp"
#include "workspace/claude_command.hpp"
#include "workspace/fkeys.hpp"
#include "workspace/pane.hpp"
#include "workspace/restart.hpp"
#include "workspace/terminal_client.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::app {
namespace {

using namespace std::chrono_literals;
using orchestrator::Background;

constexpr const char* kLobby = workspace::kLobbySession;

// The user's terminal follows session s: inside tmux the client of the terminal quorlane was
// started from is switched (then poll until s is gone), else attach in the foreground until
// the user detaches or s is killed. Inside tmux with no terminal on our session (an
// unattended job) no client moves: the ttyd clients stay on their own grouped sessions.
void attach(const std::string& s, const std::optional<workspace::TmuxClient>& terminal) {
  core::Debugf("[attach] following {}", s);
  if (!Getenv("TMUX").empty()) {
    if (!terminal) {
      core::Debugf("[attach] no terminal shows our session: no client moved to {}", s);
    } else if (auto moved = workspace::SwitchTerminalClient(*terminal, s); !moved) {
      core::Debugf("[attach] client {} not moved to {}: {}", terminal->name, s,
                   moved.error().message);
    } else {
      core::Debugf("[attach] client {} moved to {}", terminal->name, s);
    }
    while (true) {
      std::this_thread::sleep_for(1s);
      auto r = workspace::Tmux({"has-session", "-t", s});
      if (!r || !r->ok()) {
        core::Debugf("[attach] {} is gone: {}", s, r ? Trim(r->err) : r.error().message);
        return;
      }
    }
  }
  RunOptions o;
  o.argv = {"tmux", "attach", "-t", s};
  o.inherit_stdio = true;
  std::vector<std::string> env = core::FilterEnv(CurrentEnvironment(), "TMUX");
  env = core::FilterEnv(env, "TERM");
  env.push_back("TERM=" + Getenv("TERM"));
  o.env = std::move(env);
  (void)Run(o);
}

std::string withTermProgram(const std::string& command) {
  const std::string term = Getenv("TERM_PROGRAM");
  if (term.empty()) return command;
  return "TERM_PROGRAM=" + ShellQuoteIfNeeded(term) + " " + command;
}

// Shared by the signal task and the main task; every step tolerates repetition.
class Cleanup {
 public:
  explicit Cleanup(std::unique_ptr<control::ControlServer>& server) : m_server(server) {}
  void operator()() {
    std::lock_guard lock(m_mu);
    control::CleanupControlSocket(m_server);
    mcp::RemoveMCPConfig();
    (void)workspace::Tmux({"kill-session", "-t", kLobby});
    const std::string dir = core::SessionsDir();
    const int me = static_cast<int>(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      auto file = core::ReadSessionFile(entry.path().string());
      if (file && file->PID == me) ::unlink(entry.path().c_str());
    }
  }

 private:
  std::mutex m_mu;
  std::unique_ptr<control::ControlServer>& m_server;
};

orchestrator::Effects realEffects(Background& tasks, const workspace::SpawnOptions& spawn) {
  orchestrator::Effects e;
  orchestrator::StreamDeps deps;
  deps.SpawnPane = [spawn](const orchestrator::SpawnPaneArgs& a, const std::string& resume) {
    return workspace::SpawnPane(a.TmuxSession, a.SessionID, a.PaneID, a.Name, a.Status, resume, spawn);
  };
  deps.BindFKeys = [](const std::string& session) { workspace::BindFKeys(session); };
  deps.PaneDimensions = [] {
    auto [cols, rows] = workspace::paneDimensions();
    return std::pair{std::atoi(cols.c_str()), std::atoi(rows.c_str())};
  };
  deps.ReadAppendSystemPrompt = [] { return workspace::readAppendSystemPrompt(); };
  deps.StartTokenRefreshLoop = [] { return auth::StartTokenRefreshLoop(); };
  deps.Tasks = &tasks;
  e.StartStream = [deps](const orchestrator::StartStreamArgs& a) {
    return orchestrator::StartStream(a, deps);
  };
  e.StopStream = [](const orchestrator::StopStreamArgs& a) {
    return orchestrator::StopStream(a, {});
  };
  e.SpawnPane = [spawn](const orchestrator::SpawnPaneArgs& a) {
    return workspace::SpawnPane(a.TmuxSession, a.SessionID, a.PaneID, a.Name, a.Status, "", spawn);
  };
  e.NotifyActivePaneChange = workspace::NotifyActivePaneChange;
  e.Tmux = [](const std::vector<std::string>& args) { (void)workspace::Tmux(args); };
  e.KillProcess = [](int pid, uint64_t start) { SignalProcess(pid, start, SIGKILL); };
  return e;
}

}  // namespace

int RunOrchestrator(const OrchestratorOptions& options) {
  // Outside tmux the lobby is attached in the foreground, which needs a terminal on standard
  // input. Say so before touching tmux: a start from a script or a job without one must fail
  // plainly, and must not end another orchestrator's lobby on its way.
  if (Getenv("TMUX").empty() && ::isatty(STDIN_FILENO) == 0) {
    core::WriteStderrLine(
        "Error: quorlane needs a terminal: start it from an interactive terminal, or inside tmux "
        "(an unattended job can run it in a detached tmux session)");
    return 1;
  }

  // Signals go to the signal task only: block them before any thread exists. Children get
  // an empty mask from the subprocess runner.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // 1-3. Tracing, stale registry entries, the shared status.
  auto [otel_shutdown, otel_status] = telemetry::InitOTEL();
  if (!otel_status) core::Debugf("[otel] {}", otel_status.error().message);
  core::CleanStaleSessions();
  core::SharedStatus status;
  status.Phase = "menu";
  status.OtelShutdown = otel_shutdown;
  status.Attrs = options.Attrs;
  status.PluginNames = options.PluginNames;

  // Tasks that outlive their commands: relays, delayed metadata, token refresh.
  Background tasks;
  workspace::SpawnOptions spawn;
  spawn.startRelay = [&tasks](const std::string& session_id, core::SharedStatus* st,
                              std::shared_ptr<core::MetaChannel> meta, int port,
                              const std::string& pane_id) {
    tasks.Start([=](std::stop_token stop) {
      relay::RelayOptions relay_options;
      relay_options.token = []() -> Result<std::string> {
        auto token = auth::GetValidToken();
        if (!token) return tl::unexpected(token.error());
        return token->Token;
      };
      relay_options.hooks = relay::PaneHooks();
      relay::ConnectBroadcast(session_id, *st, meta, port, pane_id, relay_options, stop);
    });
  };

  // 4-5. The state machine and its loop.
  orchestrator::StateMachine machine = orchestrator::WaitingModel(status, realEffects(tasks, spawn));
  machine.ResumeSessionID = options.ResumeSessionID;
  machine.BroadcastID = options.BroadcastID;
  machine.ResumeMode = options.ResumeMode;
  machine.ClaudeResumeID = options.ClaudeResumeID;
  ui::Program<core::UiMsg> program(machine);
  core::DeliverFn deliver = [&program](core::UiMsg msg) { return program.Send(std::move(msg)); };

  // 6. The control API.
  std::unique_ptr<control::ControlServer> server;
  if (auto started = control::StartControlServer(status, deliver, workspace::RestartClaudeForControl)) {
    server = std::move(*started);
  } else {
    core::Debugf("[control] failed to start: {}", started.error().message);
  }
  Cleanup cleanup(server);

  // 7-12. The lobby.
  auto exe = ExecutablePath();
  if (!exe) {
    core::WriteStderrLine(fmt::format("[error] failed to get executable path: {}", exe.error().message));
    cleanup();
    return 1;
  }
  (void)workspace::Tmux({"kill-session", "-t", kLobby});
  const std::string info_command = withTermProgram(ShellQuoteIfNeeded(*exe) + " fkeybar --info");
  if (auto made = workspace::TmuxRun({"new-session", "-d", "-s", kLobby, "-n", "info", "sh", "-c", info_command});
      !made) {
    core::WriteStderrLine(fmt::format("[error] failed to create tmux session: {}", made.error().message));
    core::WriteStderrLine("Make sure tmux is installed.");
    cleanup();
    return 1;
  }
  if (const std::string term = Getenv("TERM_PROGRAM"); !term.empty()) {
    (void)workspace::Tmux({"set-environment", "-t", kLobby, "TERM_PROGRAM", term});
  }
  const std::pair<const char*, const char*> lobby_options[] = {
      {"window-size", "largest"},
      {"status", "on"},
      {"status-style", "bg=default,fg=colour250"},
      {"status-left", " #[fg=colour208,bold]ORVANTA LIVE#[default,fg=colour250] "},
      {"status-left-length", "30"},
      {"status-right", " Ctrl-b d → detach "},
      {"status-justify", "centre"},
  };
  for (const auto& [name, value] : lobby_options) {
    (void)workspace::Tmux({"set-option", "-t", kLobby, name, value});
  }
  // Going live kills the lobby. A terminal switched into it from the user's own tmux must then
  // stay in tmux for the switch to the broadcast, where tmux's default would detach it. A
  // terminal attached in the foreground keeps the default: its detach is what ends the attach
  // and moves it on to the broadcast.
  if (!Getenv("TMUX").empty()) {
    (void)workspace::Tmux({"set-option", "-t", kLobby, "detach-on-destroy", "off"});
  }
  workspace::BindFKeys(kLobby);

  // 14. The signal task: clean up and leave at once, without telling the service.
  std::jthread signal_task([&cleanup, signals](std::stop_token) {
    int received = 0;
    if (::sigwait(&signals, &received) != 0) return;
    cleanup();
    std::fflush(nullptr);
    std::_Exit(0);
  });
  signal_task.detach();  // it either exits the process or waits for a signal that never comes

  // 15. The chat task.
  std::jthread chat_task([&status, deliver](std::stop_token stop) {
    orchestrator::RunChatTask(
        [&status] {
          std::lock_guard lock(status.Mu);
          return status.SessionID;
        },
        deliver, stop);
  });

  // 16. The loop task.
  core::Channel<bool> loop_done(1);
  std::jthread loop_task([&program, &loop_done] {
    (void)program.Run();
    loop_done.Close();
  });

  // 17-18. The lobby, then the broadcast. The user's terminal is looked up once, while it
  // still shows the session quorlane was started in.
  const std::optional<workspace::TmuxClient> terminal =
      Getenv("TMUX").empty() ? std::nullopt : workspace::FindTerminalClient();
  attach(kLobby, terminal);
  std::string phase, session_id;
  {
    std::lock_guard lock(status.Mu);
    phase = status.Phase;
    session_id = status.SessionID;
  }
  // A stop that began before the user left the lobby (F10 pressed as the lobby closed)
  // must still complete: follow the broadcast until the stop removes it.
  if (phase == "live" || phase == "starting" || phase == "stopping") {
    const std::string broadcast = "quorlane-" + session_id;
    for (int i = 0; i < 30 && !workspace::HasSession(broadcast); ++i) std::this_thread::sleep_for(500ms);
    attach(broadcast, terminal);
  }

  // 19-23. Shutdown. A stop that had begun before the terminal left (F10, the agent) runs to
  // its end; the stop this message starts for a live broadcast gets 5 seconds.
  bool stopping = false;
  {
    std::lock_guard lock(status.Mu);
    stopping = status.Phase == "stopping";
  }
  (void)program.Send(core::ControlStopMsg{});
  if (stopping) {
    (void)loop_done.Receive();
  } else {
    (void)loop_done.ReceiveFor(5s);
  }
  cleanup();
  std::function<void()> shutdown;
  {
    std::lock_guard lock(status.Mu);
    shutdown = status.OtelShutdown;
  }
  if (shutdown) shutdown();
  // Relays and a stop still waiting end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quorlane::app
