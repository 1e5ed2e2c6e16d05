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
  OutputTrustCheck(const RelayContext& ctx, std::chrono::milliseconds interval)
      : m_ctx(ctx), m_interval(interval) {}

  void operator()(std::string_view /*output*/) {
    if (m_trustAnswered) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_checked && now - m_lastCheck <= m_interval) return;
    m_checked = true;
    m_lastCheck = now;
    const std::string target = m_ctx.windowTarget + ".0";
    auto screen = m_ctx.tmuxCmd({"capture-pane", "-p", "-t", target});
    if (!screen || !screen->ok()) return;
    ScreenActions actions{
        [&](const std::string& key) {
          (void)m_ctx.tmuxCmd({"send-keys", "-t", target, key});
        },
        [](const std::string&) { return Ok(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        {},
    };
    if (AnswerTrustPrompt(screen->out, m_ctx.sessionID, Getenv("QUORLANE_ALLOWED_DIRECTORIES"),
                          actions)) {
      m_trustAnswered = true;
    }
  }

 private:
  const RelayContext& m_ctx;
  std::chrono::milliseconds m_interval;
  bool m_trustAnswered = false;
  bool m_checked = false;
  std::chrono::steady_clock::time_point m_lastCheck;
};

}  // namespace

HooksFactory PaneHooks(PaneHooksOptions options) {
  return [options](const RelayContext& ctx) {
    // The relay keeps ctx alive until every task of the connection has been joined.
    ConnectionHooks hooks;
    hooks.watcher = [&ctx, options] {
      PaneWatcher watcher(ctx, options.watcher);
      watcher.Run();
    };
    if (ctx.jobMode) {
      hooks.poller = [&ctx, options] {
        AnswerPoller poller(ctx, options.poller);
        poller.Run();
      };
      auto check = std::make_shared<OutputTrustCheck>(ctx, options.trustCheckInterval);
      hooks.onOutput = [check](std::string_view output) { (*check)(output); };
    }
    return hooks;
  };
}

}  // namespace quorlane::relay
