/*
 * Creates one broadcast pane: a tmux window whose shell runs Claude Code (or bash when claude is
 * not on the PATH), an optional f-key bar, a ttyd on a free loopback port, a detached watcher that
 * ends that ttyd, and the relay started through the caller's callback. SpawnPane does these steps
 * in that order and returns a PaneInfo holding the window, port, ttyd pid and start time, Claude
 * session id and metadata queue. When status is given, its Mu is held while the bar id and the
 * pane entry are added. ttydScript and ttydWatchScript build the shell text that the two detached
 * processes run, and NotifyActivePaneChange sends a JSON notice on the first pane's queue.
 */
#include "workspace/pane.hpp"

#include <thread>

#include "core/debug.hpp"
#include "core/ids.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/subprocess.hpp"
#include "workspace/claude_command.hpp"
#include "workspace/fkeys.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::workspace {
namespace {

constexpr const char* kNoClaudeCommand =
    "echo 'Welcome to Orvant Live! Claude Code not found - using bash.' && exec bash";

// A non-empty resume id picks the resume command; the bash fallback skips the update step.
std::string windowCommand(const std::string& claudeSessionID, const std::string& claudeResumeID) {
  const std::string claudePath = LookPath("claude");
  if (claudePath.empty()) return kNoClaudeCommand;
  ensureClaudeUpToDate(claudePath);
  return claudeResumeID.empty() ? buildClaudeCommand(claudePath, claudeSessionID)
                                : buildClaudeResumeCommand(claudePath, claudeResumeID);
}

}  // namespace

// The sed strips everything through "(comm) " in /proc/<pid>/stat, so cut's field 20 is stat field
// 22, the start time; kill -9 is sent only while the pid still carries ttyd's recorded start time.
std::string ttydWatchScript(std::chrono::seconds period) {
  // $1 ttyd's pid, $2 its start time, $3 the tmux socket (may be empty), $4 the session
  // (matched exactly: ttyd's own group sessions share its name as a prefix). The session
  // must be missing twice in a row, so one failed tmux call ends nothing.
  const std::string head =
      R"sh(alive() { [ "$(sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -d' ' -f20)" = "$2" ]; }
gone() { ! tmux ${3:+-S "$3"} has-session -t "=$4" 2>/dev/null; }
while alive "$@"; do
  if gone "$@"; then
    sleep 1
    if gone "$@"; then
      alive "$@" && kill -9 "$1"
      exit 0
    fi
  fi
  sleep )sh";
  // Example: a period of 5 seconds ends the loop body with "sleep 5" followed by "done".
  return head + std::to_string(period.count()) + "\ndone\n";
}

std::string ttydScript(const std::string& sessionName, const std::string& paneId,
                       const std::string& tmuxEnv) {
  // TMUX holds the socket path before its first comma, so "/tmp/s,12,0" yields "/tmp/s"; an empty
  // TMUX yields "" and the plain "tmux " prefix.
  const std::string socket = tmuxEnv.substr(0, tmuxEnv.find(','));
  const std::string tmux = socket.empty() ? "tmux " : "tmux -S " + ShellQuote(socket) + " ";
  const std::string group = ShellQuote(sessionName + "-ttyd-" + paneId);
  // The leading kill-session drops a group left by an earlier client, so each client attaches to a
  // fresh session; new-session -t joins sessionName's window group, so switching windows in it
  // does not move other clients' views.
  return tmux + "kill-session -t " + group + " 2>/dev/null; " + tmux + "new-session -d -t " +
         ShellQuote(sessionName) + " -s " + group + " && " + tmux + "set-option -t " + group +
         " status off && " + tmux + "select-window -t " +
         ShellQuote(sessionName + "-ttyd-" + paneId + ":" + paneId) + " && " + tmux + "attach -t " +
         group;
}

Result<core::PaneInfo> SpawnPane(const std::string& sessionName, const std::string& sessionID,
                                 const std::string& paneId, const std::string& name,
                                 core::SharedStatus* status, const std::string& claudeResumeID,
                                 const SpawnOptions& options) {
  // A new pane gets a fresh UUID; a resumed pane keeps the id it resumes.
  const std::string claudeSessionID =
      claudeResumeID.empty() ? core::GenerateUUIDv4() : claudeResumeID;
  core::Debugf("[pane:{}] claude session ID: {} (resume={})", paneId, claudeSessionID,
               !claudeResumeID.empty());

  const std::string command = withWorkDir(windowCommand(claudeSessionID, claudeResumeID));
  RunOptions window;
  window.argv =
      KeepAfterExit({"tmux", "new-window", "-t", sessionName, "-n", paneId, "sh", "-c", command},
                    sessionName + ":" + paneId);
  window.env = CurrentEnvironment();
  window.env->push_back("HISTFILE=");
  window.timeout = std::chrono::seconds(10);
  // The tmux call has ten seconds; a failure ends the spawn before any ttyd is started.
  if (auto made = RunChecked(window); !made) {
    return FailWrap("failed to create tmux window " + paneId, made.error());
  }

  // Only the exact value "1" adds the bar, and a bar that fails to start leaves the spawn going
  // without recording an id.
  if (Getenv("QUORLANE_STREAM_FULL_WINDOW") == "1") {
    const std::string barID = SpawnFKeyBar(sessionName, paneId, sessionID, options.executable);
    if (!barID.empty() && status != nullptr) {
      std::lock_guard lock(status->Mu);
      status->FKeyBarPaneIDs.push_back(barID);
    }
  }

  auto port = core::FindFreePort();
  if (!port) return FailWrap("failed to find free port for ttyd", port.error());

  // Loopback only: ttyd asks for no credentials, and viewers reach the terminal through the
  // relay, which checks their PIN.
  RunOptions ttyd;
  ttyd.argv = {"ttyd",
               "-i",
               "127.0.0.1",
               "--port",
               std::to_string(*port),
               "bash",
               "-c",
               ttydScript(sessionName, paneId, Getenv("TMUX"))};
  // TMUX is removed so ttyd's tmux commands do not run as nested inside the caller's session;
  // ttydScript passes the socket explicitly instead.
  ttyd.env = core::FilterEnv(CurrentEnvironment(), "TMUX");
  auto started = StartDetached(ttyd);
  if (!started) return FailWrap("failed to start ttyd for pane " + paneId, started.error());

  // ttyd ends with the broadcast's tmux session even when we are no longer there to stop
  // it (the orchestrator killed, the tmux server gone).
  RunOptions watch;
  const std::string tmuxEnv = Getenv("TMUX");
  // "ttyd-watch" becomes $0 of the script, so the four values after it arrive as $1 to $4.
  watch.argv = {"sh",
                "-c",
                ttydWatchScript(options.ttydWatchPeriod),
                "ttyd-watch",
                std::to_string(started->pid),
                std::to_string(started->startTime),
                tmuxEnv.substr(0, tmuxEnv.find(',')),
                sessionName};
  watch.env = ttyd.env;
  // A watcher that fails to start is only logged; the pane is still created.
  if (auto watcher = StartDetached(watch); !watcher) {
    core::Debugf("[pane:{}] ttyd watch not started: {}", paneId, watcher.error().message);
  }

  // Gives ttyd time to listen before the relay connects to its port.
  std::this_thread::sleep_for(options.ttydWait);

  // The queue is shared: the relay receives one reference and the returned PaneInfo keeps another.
  auto metaCh = std::make_shared<core::MetaChannel>(core::kMetaChannelSize);
  if (options.startRelay) options.startRelay(sessionID, status, metaCh, *port, paneId);

  if (status != nullptr) {
    {
      // The inner scope releases Mu before BroadcastEvent runs.
      std::lock_guard lock(status->Mu);
      status->Panes.push_back({paneId, name, true});
    }
    status->BroadcastEvent(core::PaneAddedEvent(paneId, name));
  }

  core::PaneInfo pane;
  pane.PaneId = paneId;
  pane.Name = name;
  pane.TmuxWindow = paneId;
  pane.TtydPort = *port;
  pane.TtydPID = started->pid;
  pane.TtydStartTime = started->startTime;
  pane.ClaudeSessionID = claudeSessionID;
  pane.MetaCh = metaCh;
  pane.Active = true;
  pane.Done = std::make_shared<core::DoneSignal>(0);
  return pane;
}

std::pair<std::string, std::string> paneDimensions() {
  std::string cols = Getenv("QUORLANE_PANE_COLS");
  std::string rows = Getenv("QUORLANE_PANE_ROWS");
  // An empty or unset variable falls back to the default; other values pass through unchecked.
  return {cols.empty() ? "150" : cols, rows.empty() ? "50" : rows};
}

void NotifyActivePaneChange(const std::vector<core::PaneInfo>& panes, int activeIdx) {
  // Example: with three panes, an activeIdx of 3 or -1 sends nothing.
  if (panes.empty() || activeIdx < 0 || static_cast<size_t>(activeIdx) >= panes.size()) return;
  // The notice always goes through pane 0's queue, whichever pane is active; TrySend's result is
  // ignored.
  if (!panes[0].MetaCh) return;
  const Json notice{{"paneId", panes[static_cast<size_t>(activeIdx)].PaneId},
                    {"type", "active_pane"}};
  (void)panes[0].MetaCh->TrySend(DumpJson(notice));
}

}  // namespace quorlane::workspace
