/*
 * Builds the hooks each relay connection runs beside the relay: a watcher task always, and in job
 * mode also an answer-poller task and an output callback that looks for the trust prompt. The
 * watcher and the output callback get the same TrustPromptGate, so whichever sees the prompt first
 * answers it and the other stops trying.
 */
#include "relay/pane_hooks.hpp"

#include <memory>
#include <thread>

#include "platform/format.hpp"
#include "relay/screen_recognition.hpp"

namespace quorlane::relay {

namespace {

// The ttyd reader's own look at the pane for the trust prompt, at most every interval.
class OutputTrustCheck {
 public:
  OutputTrustCheck(const RelayContext& ctx, std::chrono::milliseconds interval,
                   std::shared_ptr<TrustPromptGate> gate)
      : m_ctx(ctx), m_interval(interval), m_gate(std::move(gate)) {}

  // The output bytes are ignored. The first call always looks, later calls only once interval has
  // passed since the last look, and none once the gate has reported the prompt answered.
  void operator()(std::string_view /*output*/) {
    if (m_trustAnswered) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_checked && now - m_lastCheck <= m_interval) return;
    m_checked = true;
    m_lastCheck = now;
    const ScreenActions actions = TmuxScreenActions(m_ctx);
    const std::string screen = actions.capture();
    // An unreadable pane still counts as a look, so the next try waits a full interval.
    if (screen.empty()) return;
    if (m_gate->Check(screen, m_ctx.sessionID, Getenv("QUORLANE_ALLOWED_DIRECTORIES"), actions)) {
      m_trustAnswered = true;
    }
  }

 private:
  const RelayContext& m_ctx;
  std::chrono::milliseconds m_interval;
  std::shared_ptr<TrustPromptGate> m_gate;
  bool m_trustAnswered = false;
  bool m_checked = false;
  std::chrono::steady_clock::time_point m_lastCheck;
};

}  // namespace

HooksFactory PaneHooks(PaneHooksOptions options) {
  return [options](const RelayContext& ctx) {
    // The relay keeps ctx alive until every task of the connection has been joined.
    ConnectionHooks hooks;
    auto trust = std::make_shared<TrustPromptGate>();
    hooks.watcher = [&ctx, options, trust] {
      WatcherOptions watcherOptions = options.watcher;
      watcherOptions.trustGate = trust;
      PaneWatcher watcher(ctx, watcherOptions);
      watcher.Run();
    };
    if (ctx.jobMode) {
      hooks.poller = [&ctx, options] {
        AnswerPoller poller(ctx, options.poller);
        poller.Run();
      };
      // Held by shared_ptr so every copy of the onOutput function shares one throttle state.
      auto check = std::make_shared<OutputTrustCheck>(ctx, options.trustCheckInterval, trust);
      hooks.onOutput = [check](std::string_view output) { (*check)(output); };
    }
    return hooks;
  };
}

}  // namespace quorlane::relay
