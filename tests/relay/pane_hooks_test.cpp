// The relay with its pane hooks, end to end in job mode: ttyd and the service stand-ins on
// 127.0.0.1, a scriptable claude in a private tmux window showing the workspace-trust prompt.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "relay/pane_hooks.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "watcher_support.hpp"

namespace quorlane::relay {
namespace {

using namespace std::chrono_literals;

TEST(PaneHooksTest, JobRelayAnswersTrustOnceSnapshotsAndTypesViewerAnswers) {
  testing::TempDir home;
  testing::ScopedEnv quorlaneHome("QUORLANE_HOME", home.path());
  testing::ScopedEnv jobMode("ORVANTA_JOB_MODE", "1");
  testing::ScopedEnv allowed("QUORLANE_ALLOWED_DIRECTORIES", "/work/proj");
  testing::PrivateTmux tmux;
  const std::string log = home.file("keys.log");
  const std::string screen =
      "Quick safety check: Is this a project you trust?\n\n /work/proj\n\n"
      " ❯ 1. Yes, I trust this folder\n   2. No, exit";
  ASSERT_TRUE(tmux.NewSession("quorlane-w1",
                              "QUORLANE_FAKE_CLAUDE_LOG=" + log + " QUORLANE_FAKE_CLAUDE_SCREEN=" +
                                  ShellQuote(screen) + " exec " + testing::FakeClaudePath()));
  ASSERT_EQ(tmux.Tmux({"rename-window", "-t", "quorlane-w1:0", "main"}).exit_code, 0);
  ASSERT_TRUE(tmux.WaitForText("quorlane-w1:main", "Quick safety check"));
  std::this_thread::sleep_for(200ms);

  testing::ServiceProcess service;
  service.Script("pending-answer",
                 {{"sessionId", "w1"},
                  {"reply", {{"questionId", "q-1"}, {"questionType", "tool"}, {"answer", "ab"}}}});
  // Terminal output keeps flowing, so the ttyd reader looks at the pane as well.
  testing::TtydProcess ttyd({"bash", "-c", "while :; do echo -n .; sleep 0.05; done"});

  core::SharedStatus status;
  {
    std::lock_guard lock(status.Mu);
    status.ServerHost = service.host();
  }
  auto meta = std::make_shared<core::MetaChannel>(core::kMetaChannelSize);
  RelayOptions options;
  options.retryPause = 50ms;
  options.terminalSize = [] { return Result<TermSize>(Fail("not a terminal")); };
  PaneHooksOptions hooks;
  hooks.watcher.fastInterval = 100ms;
  hooks.poller.interval = 100ms;
  hooks.trustCheckInterval = 50ms;
  options.hooks = PaneHooks(hooks);
  std::jthread relay([&](std::stop_token stop) {
    ConnectBroadcast("w1", status, meta, ttyd.port(), "main", options, stop);
  });

  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto keys = testing::KeysTyped(log);
        return std::count(keys.begin(), keys.end(), "62") == 1;
      },
      10s));
  std::this_thread::sleep_for(1s);  // time for any repeated answer to show
  auto keys = testing::KeysTyped(log);
  // The trust prompt: one Enter, though the watcher and the ttyd reader both look (a second
  // would land on the next screen); the viewer's answer typed once.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"0d", "0d", "61", "62"}));
  auto snapshots = service.Requests("/_relay/snapshot");
  ASSERT_GE(snapshots.size(), 3u);
  EXPECT_NE(JsonStr(snapshots.back(), "body").find("Quick safety check"), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_empty(home.path() + "/.quorlane/debug/captures"));

  // Stopping the relay ends the watcher and the poller with it.
  const auto start = std::chrono::steady_clock::now();
  relay.request_stop();
  relay.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace quorlane::relay
