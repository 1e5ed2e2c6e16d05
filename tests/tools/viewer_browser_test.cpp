// The viewer page in headless Chromium, watching a live broadcast: the real orchestrator in a
// private tmux with the local service, the ttyd stand-in and the scriptable claude. The
// terminal is read from xterm's buffer through the page, not from the DOM.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>

#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/subprocess.hpp"
#include "support/browser.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPin = "4812";

// The page's JavaScript helpers used below, as expressions.
std::string screenHas(const std::string& text) {
  return "quorlaneViewer.screenLines().some((l) => l.includes(" + Json(text).dump() + "))";
}
std::string textOf(const std::string& selector) {
  return "(document.querySelector(" + Json(selector).dump() + ")?.textContent || '')";
}

class ViewerBrowserTest : public ::testing::Test {
 protected:
  PrivateTmux tmux;
  ServiceProcess service{{"--pin", kPin}};
  TempDir home;
  std::string work = home.file("work");
  std::unique_ptr<Browser> browser;
  std::string sessionId;

  void SetUp() override {
    if (std::string missing = BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
    fs::create_directories(work);
    RunOptions git;
    git.argv = {"git", "init", "-q", work};
    ASSERT_TRUE(quorlane::Run(git));
    browser = std::make_unique<Browser>();
  }

  void TearDown() override {
    // A broadcast still running is stopped the way the user would, which also ends its ttyd.
    if (!sessionId.empty() && !fs::exists(home.file("exit"))) {
      (void)control("POST", "/fkey?key=f10");
      WaitUntil([&] { return fs::exists(home.file("exit")); }, 30s);
    }
  }

  std::string socket() const { return home.path() + "/.quorlane/control.sock"; }

  Result<HttpResponse> control(const std::string& method, const std::string& path) const {
    HttpRequest r;
    r.method = method;
    r.url = "http://localhost" + path;
    r.unix_socket = socket();
    r.timeout = 5s;
    return HttpDo(r);
  }

  Json status() const {
    auto r = control("GET", "/status");
    auto parsed = r ? ParseJson(r->body) : Result<Json>(Fail("no reply"));
    return parsed ? *parsed : Json::object();
  }

  std::string errors() const { return ReadFile(home.file("err")).value_or(""); }

  // Starts the orchestrator in the private tmux with the claude stand-in showing screen, asks
  // it to go live and waits until it is; sessionId names the broadcast.
  void goLive(const std::string& screen, const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(tmux.NewSession("outer", "sleep 600", 160, 48));
    // Windows of the broadcast take the server's global environment.
    tmux.Tmux({"set-environment", "-g", "QUORLANE_FAKE_CLAUDE_SCREEN", screen});
    tmux.Tmux({"set-environment", "-g", "QUORLANE_FAKE_CLAUDE_LOG", home.file("claude.log")});
    std::string vars =
        "HOME=" + ShellQuote(home.path()) + " QUORLANE_HOME=" + ShellQuote(home.path()) +
        " ORVANTA_SERVER=" + service.host() + " QUORLANE_DEBUG=1 QUORLANE_KEYBOARD_PIN=" + kPin +
        " PATH=" + ShellQuote(PathWith({TtydPath(), FakeClaudePath()}));
    for (const auto& e : env) vars += " " + ShellQuote(e);
    // Started as from a plain terminal, not from inside tmux: the orchestrator then attaches
    // its own client, and leaves the relay's ttyd client alone.
    const std::string command =
        "cd " + ShellQuote(work) + " && exec env -u TMUX " + vars + " sh -c " +
        ShellQuote(ShellQuote(std::getenv("QUORLANE_BIN")) + " 2>" + ShellQuote(home.file("err")) +
                   "; echo $? > " + ShellQuote(home.file("exit")) + "; sleep 60");
    ASSERT_TRUE(tmux.NewSession("orchestrator", command, 160, 48));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket()); }, 15s)) << errors();
    auto started = control("POST", "/start-stream");
    ASSERT_TRUE(started) << started.error().message;
    Json st;
    ASSERT_TRUE(WaitUntil([&] { return (st = status()).value("phase", "") == "live"; }, 30s))
        << st.dump() << errors();
    sessionId = st["sessionId"];
    // The relay is connected once terminal output has reached the service.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return service.Log().find("broadcast live: session=" + sessionId) != std::string::npos;
        },
        20s))
        << service.Log();
  }

  std::string viewerUrl() const { return service.url("/live/" + sessionId); }
  std::string paneScreen() const { return tmux.Capture("quorlane-" + sessionId + ":main"); }

  // Waits until the claude stand-in's screen shows the line exactly.
  ::testing::AssertionResult paneShowsLine(const std::string& line,
                                           std::chrono::milliseconds timeout = 20s) {
    std::string screen;
    bool found = WaitUntil(
        [&] {
          screen = paneScreen();
          for (const auto& l : Split(screen, '\n')) {
            if (Trim(l) == line) return true;
          }
          return false;
        },
        timeout);
    if (found) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no line " << line << " in the pane:\n" << screen;
  }

  // Stops the broadcast with F10 and waits until the page shows its end.
  void stopAndSeeTheEnd(const std::string& page) {
    ASSERT_TRUE(control("POST", "/fkey?key=f10"));
    EXPECT_TRUE(
        browser->WaitFor(page, "document.getElementById('state').dataset.state === 'ended'", 60s))
        << service.Log();
    EXPECT_TRUE(browser->WaitFor(page, textOf("#notice") + ".includes('The broadcast has ended')"));
    EXPECT_EQ(browser->Eval(page, "document.getElementById('pin-button').disabled"), true);
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(home.file("exit")); }, 30s)) << errors();
  }
};

TEST_F(ViewerBrowserTest, WatchTypeChatAndCountViewers) {
  const std::string screen =
      "\x1b[1;38;5;208mquorlane colour check\x1b[0m\n\x1b[32mgreen second line\x1b[0m\n> ";
  goLive(screen);
  if (HasFatalFailure()) return;

  const std::string page = browser->Open(viewerUrl());
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(browser->WaitFor(page, screenHas("quorlane colour check")));
  EXPECT_TRUE(browser->WaitFor(page, "document.getElementById('state').dataset.state === 'live'"));

  // Colours and attributes survive: the cell under the text is bold, in palette colour 208.
  Json cell = browser->Eval(page, R"((() => {
    const buffer = quorlaneViewer.term.buffer.active;
    for (let y = 0; y < buffer.length; y++) {
      const line = buffer.getLine(y);
      const x = line.translateToString(true).indexOf('quorlane colour check');
      if (x < 0) continue;
      const c = line.getCell(x);
      return {palette: c.isFgPalette() !== 0, colour: c.getFgColor(), bold: c.isBold() !== 0};
    }
    return null;
  })())");
  EXPECT_EQ(cell, Json({{"palette", true}, {"colour", 208}, {"bold", true}}));
  // The terminal has the pane's size.
  Json size = browser->Eval(page, "[quorlaneViewer.term.cols, quorlaneViewer.term.rows]");
  std::string pane_size =
      Trim(tmux.Tmux({"display-message", "-p", "-t", "quorlane-" + sessionId + ":main",
                      "#{pane_width} #{pane_height}"})
               .out);
  EXPECT_EQ(std::to_string(size[0].get<int>()) + " " + std::to_string(size[1].get<int>()),
            pane_size);

  // A wrong PIN is refused: keys typed after it, and a keyboard message sent with its hash
  // anyway, never reach the pane.
  ASSERT_TRUE(browser->Fill(page, "#pin", "0000"));
  ASSERT_TRUE(browser->Click(page, "#pin-button"));
  ASSERT_TRUE(browser->WaitFor(page, textOf("#keyboard-status") + ".includes('Wrong PIN')"));
  ASSERT_TRUE(browser->Click(page, "#terminal"));
  ASSERT_TRUE(browser->Type(page, "x"));
  browser->Eval(page, R"(quorlaneViewer.view.ws.send(JSON.stringify({type: 'input', data: 'sneaky',
      pinHash: '9af15b336e6a9619928537df30b2e6a2376569fcf9d7e773eccede65606529a0'})))");

  // The right PIN lets keys through, Enter as a named key.
  ASSERT_TRUE(browser->Fill(page, "#pin", kPin));
  ASSERT_TRUE(browser->Click(page, "#pin-button"));
  ASSERT_TRUE(browser->WaitFor(page, textOf("#keyboard-status") + ".includes('Typing on')"));
  ASSERT_TRUE(browser->Click(page, "#terminal"));
  ASSERT_TRUE(browser->Type(page, "hello"));
  ASSERT_TRUE(browser->Press(page, "Enter"));
  EXPECT_TRUE(paneShowsLine("LINE:hello"));
  // The page joined after the screen was drawn: what the snapshot showed stays in place
  // under the output that followed.
  EXPECT_TRUE(browser->WaitFor(
      page, screenHas("LINE:hello") + " && " + screenHas("quorlane colour check")));

  // A chat line reaches the broadcaster's chat connection.
  ASSERT_TRUE(browser->Fill(page, "#chat-name", "ann"));
  ASSERT_TRUE(browser->Fill(page, "#chat-text", "hello from the page"));
  ASSERT_TRUE(browser->Click(page, "#chat-form button"));
  bool delivered = WaitUntil(
      [&] {
        for (const auto& conn : service.Connections("/api/lives/chat/ws")) {
          bool broadcaster = false, line = false;
          for (const auto& f : conn["frames"]) {
            const Json data = f.value("dataJson", Json());
            if (f["dir"] == "in" && data.value("username", "") == "Broadcaster") broadcaster = true;
            if (f["dir"] == "out" && data.value("text", "") == "hello from the page" &&
                data.value("username", "") == "ann") {
              line = true;
            }
          }
          if (broadcaster && line) return true;
        }
        return false;
      },
      20s);
  EXPECT_TRUE(delivered) << service.Get("/_inspect/ws?path=/api/lives/chat/ws").dump();
  EXPECT_TRUE(browser->WaitFor(page, textOf("#chat") + ".includes('hello from the page')"));

  // A second viewer, on a phone-sized window, raises the count on both pages and at the
  // broadcaster.
  EXPECT_TRUE(browser->WaitFor(page, textOf("#viewer-count") + " === '1'"));
  const std::string phone = browser->Open(viewerUrl(), 390, 844);
  ASSERT_FALSE(phone.empty());
  EXPECT_TRUE(browser->WaitFor(phone, textOf("#viewer-count") + " === '2'"));
  EXPECT_TRUE(browser->WaitFor(page, textOf("#viewer-count") + " === '2'"));
  EXPECT_TRUE(WaitUntil([&] { return status().value("viewers", 0) == 2; }, 20s)) << status().dump();
  // The late joiner sees the screen and the chat so far.
  EXPECT_TRUE(browser->WaitFor(phone, screenHas("quorlane colour check")));
  EXPECT_TRUE(browser->WaitFor(phone, textOf("#chat") + ".includes('hello from the page')"));
  // On a phone nothing but the terminal may be wider than the window.
  EXPECT_EQ(
      browser->Eval(phone, "document.querySelector('.side').scrollWidth <= window.innerWidth"),
      true);

  EXPECT_TRUE(browser->Screenshot(page, ArtifactDir() + "/viewer-desktop.png"));
  EXPECT_TRUE(browser->Screenshot(phone, ArtifactDir() + "/viewer-phone.png"));
  browser->Close(phone);
  EXPECT_TRUE(browser->WaitFor(page, textOf("#viewer-count") + " === '1'"));

  stopAndSeeTheEnd(page);
  EXPECT_TRUE(browser->Screenshot(page, ArtifactDir() + "/viewer-ended.png"));
}

TEST_F(ViewerBrowserTest, ViewersAnswerQuestionsAndVoteOnPermissions) {
  // A screen Claude Code shows for a session too large to resume; the relay forwards it to
  // viewers, and in job mode types their answer.
  goLive(
      "This session is 412k tokens long.\n❯ 1. Resume from summary\n  2. Resume full session "
      "as-is\n",
      {"ORVANTA_JOB_MODE=1"});
  if (HasFatalFailure()) return;
  const std::string page = browser->Open(viewerUrl());
  ASSERT_FALSE(page.empty());

  const std::string option =
      "[data-question^='zel-pane-'] button[data-option='Resume full session as-is']";
  ASSERT_TRUE(browser->WaitFor(page, "document.querySelector(" + Json(option).dump() + ")", 30s))
      << service.Log();
  EXPECT_TRUE(browser->WaitFor(page, textOf("[data-question^='zel-pane-'] .q") +
                                         ".includes('This session is 412k tokens')"));
  ASSERT_TRUE(browser->Click(page, option));
  // The answer poller finds the option by its text and moves the selection down to it (Down
  // is ESC [ B, echoed a byte a line). The stand-in never redraws its menu, so the selection
  // is not seen to arrive and no Enter follows.
  EXPECT_TRUE(paneShowsLine("KEY:42", 40s));
  EXPECT_TRUE(browser->WaitFor(page, textOf("[data-question^='zel-pane-'] .meta") +
                                         ".includes('Answered: Resume full session as-is')"));

  // A permission request from the real hook is put to the vote; the page votes deny.
  auto hook = std::async(std::launch::async, [&] {
    RunOptions o;
    o.argv = {std::getenv("QUORLANE_BIN"), "hook", "permission-request"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path(),
                                     "QUORLANE_HOME=" + home.path()};
    o.cwd = work;
    o.stdin_data = DumpJson(Json{{"session_id", "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"},
                                 {"transcript_path", ""},
                                 {"cwd", work},
                                 {"hook_event_name", "PermissionRequest"},
                                 {"tool_name", "Bash"},
                                 {"tool_input", {{"command", "rm -rf build"}}}});
    o.timeout = 90s;
    return quorlane::Run(o);
  });
  const std::string deny = "[data-question^='perm-'] button[data-vote='deny']";
  ASSERT_TRUE(browser->WaitFor(page, "document.querySelector(" + Json(deny).dump() + ")", 30s))
      << service.Log();
  EXPECT_TRUE(browser->WaitFor(
      page, textOf("[data-question^='perm-'] .q") + ".includes('Bash(rm -rf build)')"));
  EXPECT_TRUE(browser->Screenshot(page, ArtifactDir() + "/viewer-questions.png"));
  ASSERT_TRUE(browser->Click(page, deny));
  EXPECT_TRUE(browser->WaitFor(
      page, textOf("[data-question^='perm-'] .meta") + ".includes('Decided: deny')"));
  auto result = hook.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 1) << result->out << result->err;
  auto decision = ParseJson(result->out);
  ASSERT_TRUE(decision) << result->out;
  EXPECT_EQ((*decision)["hookSpecificOutput"]["decision"]["behavior"], "deny");

  stopAndSeeTheEnd(page);
}

}  // namespace
}  // namespace quorlane::testing
