/*
 * Reads one connection's pane with tmux on a fast-then-slow schedule and acts on each screen. Run
 * calls Step on that schedule and once more after done. Each Step probes for a dead pane, captures
 * the screen with its escapes, hands it to the shared trust check, then strips the escapes, keeps
 * a copy on disk, runs screen recognition and posts the raw screen as a snapshot. Failed captures
 * are counted and reported sparsely. A list of tmux windows tells whether the pane's window has
 * gone.
 */
#include "relay/pane_watcher.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/session_registry.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/subprocess.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::relay {

using core::Debugf;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLastCaptureBytes = 2000;

// Wall-clock nanoseconds put first in capture names, so sorting the names puts the files in time
// order while the digit count stays the same.
long long unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status PostServiceJson(const std::string& url, const std::string& json, std::stop_token stop,
                       std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json;
  request.timeout = timeout;
  request.stop = std::move(stop);
  auto reply = HttpDo(request);
  if (!reply) return tl::unexpected(reply.error());
  return Ok();
}

// The recognizer is built last among the members, from actions that read m_ctx and, through this,
// m_metadataURL and the pane width; m_options has already taken its trust gate by then.
PaneWatcher::PaneWatcher(const RelayContext& ctx, WatcherOptions options)
    : m_ctx(ctx),
      m_options(std::move(options)),
      m_snapshotURL(ctx.scheme + "://" + ctx.serverHost + "/_relay/snapshot"),
      m_metadataURL(ctx.scheme + "://" + ctx.serverHost + "/api/lives/metadata"),
      m_recognizer(ctx.sessionID, ctx.jobMode, watcherActions(), m_options.trustGate) {
  if (m_options.captureDir.empty()) {
    m_options.captureDir = JoinPath(JoinPath(core::QuorlaneDir(), "debug"), "captures");
  }
  if (!m_options.alwaysLine) m_options.alwaysLine = core::WriteStderrLine;
}

// Window target plus ".0" addresses the window's first pane. Failed send-keys results are dropped.
// A failed capture yields "", which ParseMenu finds no menu in, so PickOption never confirms on
// it.
ScreenActions TmuxScreenActions(const RelayContext& ctx) {
  const std::string target = ctx.windowTarget + ".0";
  ScreenActions actions;
  actions.sendKey = [&ctx, target](const std::string& key) {
    (void)ctx.tmuxCmd({"send-keys", "-t", target, key});
  };
  actions.postMetadata = [](const std::string&) { return Ok(); };
  actions.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  actions.capture = [&ctx, target] {
    auto screen = ctx.tmuxCmd({"capture-pane", "-p", "-t", target});
    return screen && screen->ok() ? screen->out : std::string();
  };
  return actions;
}

// The tmux actions, but with metadata really posted to the service and the pane width asked of
// tmux.
ScreenActions PaneWatcher::watcherActions() {
  ScreenActions actions = TmuxScreenActions(m_ctx);
  actions.postMetadata = [this](const std::string& json) { return post(m_metadataURL, json); };
  actions.paneWidth = [this] { return paneWidth(); };
  return actions;
}

Status PaneWatcher::post(const std::string& url, const std::string& json) const {
  // The last step runs after done: its posts get the time limit only, so the final screen
  // still reaches the service.
  return PostServiceJson(url, json, m_final ? std::stop_token{} : m_ctx.done,
                         m_options.postTimeout);
}

// With the defaults, fast steps fall every 2 s up to 600 s and slow ones every 15 s throughout.
// Once nextFast has passed fastEnd, only the slow schedule wakes the loop. When both come due
// together, the fast tick is taken on this pass and the slow one on the next, since nextSlow is
// still due.
void PaneWatcher::Run() {
  const auto start = Clock::now();
  const auto fastEnd = start + m_options.fastPeriod;
  auto nextFast = start + m_options.fastInterval;
  auto nextSlow = start + m_options.slowInterval;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!m_ctx.done.stop_requested()) {
    const bool fastRunning = nextFast <= fastEnd;
    const auto wake = fastRunning ? std::min(nextFast, nextSlow) : nextSlow;
    {
      std::unique_lock lock(mu);
      // The predicate is always false, so the wait ends only at wake or when done is requested;
      // the local mutex exists only because the condition variable needs one.
      cv.wait_until(lock, m_ctx.done, wake, [] { return false; });
    }
    if (m_ctx.done.stop_requested()) break;
    const auto now = Clock::now();
    // A tick missed while a step ran is dropped, as a ticker does.
    if (fastRunning && now >= nextFast) {
      while (nextFast <= now) nextFast += m_options.fastInterval;
    } else if (now >= nextSlow) {
      while (nextSlow <= now) nextSlow += m_options.slowInterval;
    } else {
      // Woke before either tick was due, so go back to waiting without a step.
      continue;
    }
    Step();
  }
  // The final step's posts use no stop token, because done has already been requested.
  m_final = true;
  Step();
}

// 0 when tmux fails or prints no number (atoi gives 0). ExtractOAuthURL takes 0 as an unknown
// width.
int PaneWatcher::paneWidth() const {
  auto out = m_ctx.tmuxCmd({"display-message", "-t", m_ctx.windowTarget, "-p", "#{pane_width}"});
  if (!out || !out->ok()) return 0;
  return std::atoi(Trim(out->out).c_str());
}

// When tmux cannot be asked, both alive and dead stay false. When the pane is alive, nothing is
// captured.
PaneWatcher::Probe PaneWatcher::probePaneAlive() const {
  Probe probe;
  auto dead = m_ctx.tmuxCmd({"display-message", "-t", m_ctx.windowTarget, "-p", "#{pane_dead}"});
  if (!dead || !dead->ok()) return probe;
  if (Trim(dead->out) != "1") {
    probe.alive = true;
    return probe;
  }
  probe.dead = true;
  // tmux clears a dead pane's screen for its "Pane is dead" notice, which pushes the last
  // output into the history: take some of that too.
  auto screen = m_ctx.tmuxCmd({"capture-pane", "-p", "-S", "-200", "-t", m_ctx.windowTarget});
  if (screen && screen->ok()) {
    probe.captured = Trim(screen->out);
    // Keeps the tail: a 5000-byte capture becomes its bytes 3000 to 4999.
    if (probe.captured.size() > kLastCaptureBytes) {
      probe.captured = probe.captured.substr(probe.captured.size() - kLastCaptureBytes);
    }
  }
  return probe;
}

telemetry::Span PaneWatcher::paneSpan(std::string_view name) const {
  auto span = telemetry::Tracer().StartSpan(name);
  span.SetAttribute("session.id", m_ctx.sessionID);
  span.SetAttribute("pane.id", m_ctx.paneId);
  span.SetAttribute("tmux.target", m_ctx.windowTarget);
  return span;
}

void PaneWatcher::reportPaneDeath(const std::string& reason, const std::string& captured) {
  // Only the first death of this watcher is reported.
  if (m_paneDeathReported) return;
  m_paneDeathReported = true;
  auto span = paneSpan("quorlane.pane.died");
  span.SetAttribute("reason", reason);
  span.SetAttribute("pane.last_capture", captured);
  const std::string message =
      fmt::format("pane {} in quorlane-{} died: {}", Quote(m_ctx.paneId), m_ctx.sessionID, reason);
  span.RecordError(message);
  span.SetStatus(telemetry::StatusCode::kError, message);
  span.End();
  m_options.alwaysLine(fmt::format("[pane-died] sessionId={} paneId={} reason={}", m_ctx.sessionID,
                                   m_ctx.paneId, reason));
}

void PaneWatcher::savePaneCapture(const std::string& plain) const {
  namespace fs = std::filesystem;
  // Session ids are ours (a-z, 0-9), but one given on the command line to resume must not
  // lead the file out of the directory.
  std::string id = m_ctx.sessionID;
  for (char& c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  const std::string name = fmt::format("{}-{}.txt", unixNanos(), id);
  // Screens can show what was typed into the terminal: readable by the user only.
  (void)WriteFileAtomic(JoinPath(m_options.captureDir, name), plain, 0600);

  std::error_code ec;
  std::vector<std::string> files;
  std::size_t entries = 0;
  // entries counts every directory entry, files only those that are not directories; a listing
  // error leaves the directory as it is. The file just written is among them.
  for (fs::directory_iterator it(m_options.captureDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++entries;
    std::error_code typeError;
    if (!it->is_directory(typeError)) files.push_back(it->path().filename().string());
  }
  if (ec || entries <= m_options.keepCaptures) return;
  std::sort(files.begin(), files.end());
  if (files.size() <= m_options.keepCaptures) return;
  // Names sort oldest first, so this removes all but the newest keepCaptures: with 13 files and 10
  // kept, indices 0 to 2 go.
  for (std::size_t i = 0; i + m_options.keepCaptures < files.size(); ++i) {
    fs::remove(fs::path(m_options.captureDir) / files[i], ec);
  }
}

void PaneWatcher::captureFailed(const std::string& error) {
  ++m_captureFailures;
  Debugf("[broadcast] capture-pane error: {} (#{})", error, m_captureFailures);
  // Reported on the first failure, and on every 30th after it unless the lost pane has already
  // been reported; other failures only reach the debug log.
  if (m_captureFailures != 1 && (m_captureFailures % 30 != 0 || m_paneLostReported)) return;

  std::vector<std::string> windows;
  auto listed = m_ctx.tmuxCmd({"list-windows", "-t", m_ctx.tmuxSessName, "-F", "#{window_name}"});
  bool missing = false;
  if (listed && listed->ok()) {
    for (const auto& line : Split(Trim(listed->out), '\n')) {
      if (!line.empty()) windows.push_back(line);
    }
    // A window is missing only when list-windows succeeded and no window name equals paneId; a
    // failed listing reports nothing as missing.
    missing = std::find(windows.begin(), windows.end(), m_ctx.paneId) == windows.end();
  }

  auto span = paneSpan("quorlane.capture_pane.failed");
  span.SetAttribute("error", error);
  span.SetAttribute("failure.count", m_captureFailures);
  span.SetAttribute("tmux.windows", windows);
  span.SetAttribute("pane.missing", missing);
  if (missing && !m_paneLostReported) {
    m_paneLostReported = true;
    const std::string message =
        fmt::format("pane {} not present in tmux session quorlane-{} (windows: [{}])",
                    Quote(m_ctx.paneId), m_ctx.sessionID, Join(windows, " "));
    span.RecordError(message);
    span.SetStatus(telemetry::StatusCode::kError, message);
    m_options.alwaysLine(fmt::format("[pane-lost] sessionId={} paneId={} windows={}",
                                     m_ctx.sessionID, m_ctx.paneId, Join(windows, ",")));
  } else {
    span.RecordError(error);
    span.SetStatus(telemetry::StatusCode::kError, error);
  }
  span.End();
}

void PaneWatcher::Step() {
  if (!m_paneDeathReported) {
    if (auto probe = probePaneAlive(); probe.dead) reportPaneDeath("pane_dead=1", probe.captured);
  }

  auto capture = m_ctx.tmuxCmd({"capture-pane", "-p", "-e", "-t", m_ctx.windowTarget});
  if (!capture || !capture->ok()) {
    captureFailed(FailureText(capture));
    return;
  }
  // Resetting on recovery means a new run of failures is reported again from its first one, and a
  // lost pane can be reported anew.
  if (m_captureFailures > 0) {
    Debugf("[broadcast] capture-pane recovered after {} failures", m_captureFailures);
    m_captureFailures = 0;
    m_paneLostReported = false;
  }
  const std::string& raw = capture->out;

  // Given the raw screen; AnswerTrustPrompt strips the escapes itself before matching.
  m_recognizer.CheckTrustPrompt(raw, Getenv("QUORLANE_ALLOWED_DIRECTORIES"));
  const std::string plain = StripEscapes(raw);
  savePaneCapture(plain);
  m_recognizer.Recognize(plain);

  OrderedJson snapshot;
  snapshot["sessionId"] = m_ctx.sessionID;
  // The snapshot keeps the escape sequences; only recognition and the saved capture use the
  // stripped text.
  snapshot["snapshot"] = raw;
  if (auto st = post(m_snapshotURL, DumpJson(snapshot)); !st) {
    Debugf("[broadcast] snapshot post error: {}", st.error().message);
  } else {
    Debugf("[broadcast] snapshot posted ({} bytes)", raw.size());
  }
}

}  // namespace quorlane::relay
