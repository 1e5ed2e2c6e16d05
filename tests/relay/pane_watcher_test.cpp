// The pane watcher on a private tmux server, posting to the service stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "relay/pane_hooks.hpp"
#include "relay/pane_watcher.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "watcher_support.hpp"

namespace quorlane::relay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only regular files are listed, so a directory in the capture folder is not counted. The names
// are sorted so that the comparisons do not depend on the order the directory returns them in.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PaneWatcherTest : public ::testing::Test {
 protected:
  PaneWatcherTest() {
    // ctx is set in the body because it needs the service's host and done's token, and both
    // members are constructed by then.
    ctx = testing::LocalContext(service.host(), done.get_token());
    options.captureDir = home.file("captures");
    (void)MakeDirs(options.captureDir, 0755);
    // Report lines such as pane-lost and pane-died are collected under mu, because Lines() may
    // read them while another thread runs the watcher.
    options.alwaysLine = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }

  // The session's "main" window running command.
  void MakeWindow(const std::string& command) {
    // An ASSERT inside this void helper returns only from the helper, so the calling test goes on
    // after a failure here.
    ASSERT_TRUE(tmux.NewSession("quorlane-s1", command));
    ASSERT_EQ(tmux.Tmux({"rename-window", "-t", "quorlane-s1:0", "main"}).exit_code, 0);
  }

  // The copy is taken under the lock, so callers can compare it without holding mu.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  testing::TempDir home;
  testing::PrivateTmux tmux;
  testing::ServiceProcess service;
  std::stop_source done;
  RelayContext ctx;
  WatcherOptions options;
  std::mutex mu;
  std::vector<std::string> lines;
};

// One Step makes one snapshot post that keeps the raw escape codes and sends no authorization
// header. It also writes one capture file with the escapes stripped, and a live window produces no
// report line.
TEST_F(PaneWatcherTest, SnapshotKeepsEscapesAndDiskCopyDoesNot) {
  MakeWindow("printf '\\033[31mRED\\033[0m plain\\n'; exec sleep 60");
  ASSERT_TRUE(tmux.WaitForText("quorlane-s1:main", "RED plain"));
  PaneWatcher watcher(ctx, options);
  watcher.Step();

  auto posts = service.Requests("/_relay/snapshot");
  ASSERT_EQ(posts.size(), 1u);
  const std::string body = JsonStr(posts[0], "body");
  EXPECT_TRUE(StartsWith(body, "{\"sessionId\":\"s1\",\"snapshot\":")) << body;
  EXPECT_EQ(JsonStr(posts[0]["headers"], "content-type"), "application/json");
  EXPECT_FALSE(posts[0]["headers"].contains("authorization"));
  EXPECT_NE(JsonStr(Json::parse(body), "snapshot").find("\x1b[31mRED"), std::string::npos);

  auto files = filesIn(options.captureDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(EndsWith(files[0], "-s1.txt")) << files[0];
  auto saved = ReadFile(options.captureDir + "/" + files[0]);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("RED plain"), std::string::npos);
  EXPECT_EQ(saved->find('\x1b'), std::string::npos);
  // The capture file must not be readable by others.
  EXPECT_EQ(fs::status(options.captureDir + "/" + files[0]).permissions() & fs::perms::others_read,
            fs::perms::none);
  EXPECT_TRUE(Lines().empty());
}

// Each of the twelve steps writes one capture, and new names are appended as they appear, so all
// holds them in the order they were written.
TEST_F(PaneWatcherTest, KeepsTheTenNewestCaptures) {
  MakeWindow("exec sleep 60");
  fs::create_directory(options.captureDir + "/0-keep-dir");  // directories are left alone
  PaneWatcher watcher(ctx, options);
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    watcher.Step();
    for (const auto& f : filesIn(options.captureDir)) {
      if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
    }
  }
  ASSERT_EQ(all.size(), 12u);
  // Only the ten newest remain, all[2] through all[11]; this holds only if capture names sort in
  // the order they were written.
  EXPECT_EQ(filesIn(options.captureDir), std::vector<std::string>(all.begin() + 2, all.end()));
  // 0-keep-dir sorts before the captures, yet it survives the pruning.
  EXPECT_TRUE(fs::is_directory(options.captureDir + "/0-keep-dir"));
  EXPECT_EQ(service.Requests("/_relay/snapshot").size(), 12u);
}

TEST_F(PaneWatcherTest, CaptureFileStaysInItsDirectory) {
  MakeWindow("exec sleep 60");
  // Each of the six characters in "../../" becomes '_', giving "______evil", so the file lands in
  // captureDir and nothing appears in home.
  ctx.sessionID = "../../evil";  // a resumed id from the command line
  PaneWatcher watcher(ctx, options);
  watcher.Step();
  EXPECT_EQ(filesIn(home.path()), std::vector<std::string>{});
  auto files = filesIn(options.captureDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(EndsWith(files[0], "-______evil.txt")) << files[0];
}

TEST_F(PaneWatcherTest, VanishedWindowIsReportedOnceUntilItComesBack) {
  MakeWindow("exec sleep 60");
  ASSERT_EQ(
      tmux.Tmux({"new-window", "-d", "-t", "quorlane-s1", "-n", "info", "sleep 60"}).exit_code, 0);
  ASSERT_EQ(tmux.Tmux({"kill-window", "-t", "quorlane-s1:main"}).exit_code, 0);
  PaneWatcher watcher(ctx, options);
  // With main killed and only info left, each step fails. The 31 failures produce a single
  // pane-lost line that lists the remaining windows, and no snapshots.
  for (int i = 0; i < 31; ++i) watcher.Step();  // failures 1 and 30 look at the windows
  EXPECT_EQ(Lines(), std::vector<std::string>{"[pane-lost] sessionId=s1 paneId=main windows=info"});
  EXPECT_TRUE(service.Requests("/_relay/snapshot").empty());

  // The window is back: snapshots resume and a later loss is reported again.
  ASSERT_EQ(
      tmux.Tmux({"new-window", "-d", "-t", "quorlane-s1", "-n", "main", "sleep 60"}).exit_code, 0);
  // Once main exists again, one step posts a snapshot and ends the lost state, so killing main
  // again gives a second line.
  watcher.Step();
  EXPECT_EQ(service.Requests("/_relay/snapshot").size(), 1u);
  ASSERT_EQ(tmux.Tmux({"kill-window", "-t", "quorlane-s1:main"}).exit_code, 0);
  watcher.Step();
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(PaneWatcherTest, WholeSessionGoneIsNoPaneLoss) {
  // No session was created for this test.
  PaneWatcher watcher(ctx, options);
  watcher.Step();  // the window listing fails too: nothing is known to be missing
  EXPECT_TRUE(Lines().empty());
}

TEST_F(PaneWatcherTest, DeadPaneIsReportedOnceAndStillSnapshotted) {
  // The broadcast session keeps dead panes: set before the window starts, so no race.
  ASSERT_TRUE(tmux.NewSession("quorlane-s1", "exec sleep 60"));
  // remain-on-exit keeps the pane after its command exits with 3. WaitUntil then polls until tmux
  // reports pane_dead as 1.
  ASSERT_EQ(tmux.Tmux({"set-option", "-g", "remain-on-exit", "on"}).exit_code, 0);
  ASSERT_EQ(tmux.Tmux({"new-window", "-d", "-t", "quorlane-s1", "-n", "main",
                       "echo last words; sleep 0.3; exit 3"})
                .exit_code,
            0);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto r = tmux.Tmux({"display-message", "-t", "quorlane-s1:main", "-p", "#{pane_dead}"});
        // Trim drops the newline that display-message -p prints after the value.
        return Trim(r.out) == "1";
      },
      10s));
  PaneWatcher watcher(ctx, options);
  // probePaneAlive reports the pane as dead, and its capture still holds the command's last
  // output.
  auto probe = watcher.probePaneAlive();
  EXPECT_TRUE(probe.dead);
  EXPECT_NE(probe.captured.find("last words"), std::string::npos);
  watcher.Step();
  watcher.Step();
  // Two steps give a single pane-died line but two snapshots, so the dead pane is still captured.
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"[pane-died] sessionId=s1 paneId=main reason=pane_dead=1"});
  EXPECT_EQ(service.Requests("/_relay/snapshot").size(), 2u);
}

// Fast ticks of 100 ms last for 450 ms, then the slow interval of one hour stops further steps.
// The count taken at 900 ms must not change 600 ms later.
TEST_F(PaneWatcherTest, RunStepsFastThenSlowAndOnceMoreAtTheEnd) {
  MakeWindow("exec sleep 60");
  options.fastInterval = 100ms;
  options.fastPeriod = 450ms;
  options.slowInterval = 1h;
  PaneWatcher watcher(ctx, options);
  std::thread run([&] { watcher.Run(); });
  std::this_thread::sleep_for(900ms);
  const auto during = service.Requests("/_relay/snapshot").size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(service.Requests("/_relay/snapshot").size(), during) << "fast ticks after their period";
  EXPECT_GE(during, 3u);
  // The range of 3 to 4 snapshots allows for scheduling jitter around the 450 ms period.
  EXPECT_LE(during, 4u);
  done.request_stop();
  run.join();
  // Stopping done makes Run take exactly one more step before it returns.
  EXPECT_EQ(service.Requests("/_relay/snapshot").size(), during + 1);
}

TEST_F(PaneWatcherTest, HungServiceCannotHoldTheWatcher) {
  MakeWindow("exec sleep 60");
  service.Script("reply", {{"path", "/_relay/snapshot"}, {"delayMs", 30000}});
  options.postTimeout = 400ms;
  PaneWatcher watcher(ctx, options);
  auto start = std::chrono::steady_clock::now();
  watcher.Step();  // gives up after the time limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // An in-flight post ends as soon as the connection is done.
  std::stop_source stop;
  // The stop token is raised after 200 ms while the post still has 20 s left. The post must fail
  // and return well before that limit.
  std::thread raise([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  auto st = PostServiceJson(service.url("/_relay/snapshot"), "{}", stop.get_token(), 20s);
  raise.join();
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace quorlane::relay
