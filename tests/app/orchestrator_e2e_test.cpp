// The whole product in a private tmux: the orchestrator with the local service, the ttyd
// stand-in and the claude stand-in, driven through its control socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ids.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OrchestratorE2ETest : public ::testing::Test {
 protected:
  testing::PrivateTmux tmux;
  testing::ServiceProcess service;
  testing::TempDir home;
  std::string work = home.file("work");

  std::string stateDir() const { return home.path() + "/.quorlane"; }
  std::string socket() const { return stateDir() + "/control.sock"; }

  void SetUp() override {
    fs::create_directories(work);
    RunOptions git;
    git.argv = {"git", "init", "-q", work};
    ASSERT_TRUE(quorlane::Run(git));
  }

  // Starts quorlane in a window of the private tmux; its pid, exit status and standard
  // error land in files of the temporary home.
  void start(const std::string& args = "") {
    launch(args);
    waitReady();
  }

  // Starts the session "outer" that runs quorlane, once the file gate exists when one is given.
  void launch(const std::string& args, const std::string& gate = "") {
    const std::string wait =
        gate.empty() ? "" : "until [ -e " + ShellQuote(gate) + " ]; do sleep 0.1; done; ";
    const std::string command =
        wait + "cd " + ShellQuote(work) + " && echo $$ > " + ShellQuote(home.file("pid")) +
        " && exec env HOME=" + ShellQuote(home.path()) +
        " QUORLANE_HOME=" + ShellQuote(home.path()) + " ORVANTA_SERVER=" + service.host() +
        " QUORLANE_DEBUG=1 PATH=" +
        ShellQuote(testing::PathWith({testing::TtydPath(), testing::FakeClaudePath()})) +
        " sh -c " +
        ShellQuote(ShellQuote(std::getenv("QUORLANE_BIN")) + " " + args + " 2>" +
                   ShellQuote(home.file("err")) + "; echo $? > " + ShellQuote(home.file("exit")) +
                   "; sleep 60");
    ASSERT_TRUE(tmux.NewSession("outer", command, 160, 48));
  }

  void waitReady() {
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(socket()); }, 10s)) << errors();
    ASSERT_TRUE(testing::WaitUntil([&] { return hasSession("quorlane-lobby"); }, 10s)) << errors();
  }

  std::string errors() const { return ReadFile(home.file("err")).value_or(""); }
  bool hasSession(const std::string& name) const {
    return tmux.Tmux({"has-session", "-t", name}).exit_code == 0;
  }
  bool waitForClients(const std::string& sessions, std::string* seen) const {
    return testing::WaitUntil([&] { return (*seen = tmux.ClientSessions()) == sessions; }, 20s);
  }
  std::string exitStatus() const { return Trim(ReadFile(home.file("exit")).value_or("")); }
  // The orchestrator: the only child of the shell whose pid the window wrote down.
  int pid() const {
    const std::string shell = Trim(*ReadFile(home.file("pid")));
    const std::string children =
        ReadFile("/proc/" + shell + "/task/" + shell + "/children").value_or("0");
    return std::stoi(Trim(children));
  }

  Result<HttpResponse> control(const std::string& method, const std::string& path,
                               const std::string& body = "") const {
    HttpRequest r;
    r.method = method;
    r.url = "http://localhost" + path;
    r.unix_socket = socket();
    r.body = body;
    r.timeout = 5s;
    return HttpDo(r);
  }

  Json status() const {
    auto r = control("GET", "/status");
    return r ? Json::parse(r->body) : Json::object();
  }

  // Starts a broadcast and waits until it is live; returns /status.
  Json goLive() {
    EXPECT_TRUE(control("POST", "/start-stream", R"({"shareProjectInfo":true})"));
    Json st;
    EXPECT_TRUE(testing::WaitUntil([&] { return (st = status()).value("phase", "") == "live"; }, 20s))
        << st.dump() << errors();
    return st;
  }
};

TEST_F(OrchestratorE2ETest, StartLiveAndStopWithF10) {
  start("--attr team blue");
  const Json st = goLive();
  const std::string id = st["sessionId"];
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(st["url"], "http://" + service.host() + "/live/" + id);
  EXPECT_FALSE(st["pinCode"].get<std::string>().empty());

  // The start event with the command line's attributes.
  Json starts = service.WaitForRequests("/api/lives/session-event", 1);
  ASSERT_GE(starts.size(), 1u);
  const Json event = Json::parse(starts[0]["body"].get<std::string>());
  EXPECT_EQ(event["event"], "start");
  EXPECT_EQ(event["sessionId"], id);
  EXPECT_EQ(event["broadcastId"], id);
  EXPECT_EQ(event["attributes"], Json({{"team", "blue"}}));

  // The session file names this process.
  auto file = ReadFile(stateDir() + "/sessions/" + id + ".json");
  ASSERT_TRUE(file);
  EXPECT_EQ(Json::parse(*file)["pid"], pid());

  // Terminal output and the first metadata reach the broadcast WebSocket.
  bool output = false, capabilities = false, info = false;
  testing::WaitUntil(
      [&] {
        for (const auto& conn : service.Connections("/api/lives/broadcast/ws")) {
          for (const auto& f : conn["frames"]) {
            const std::string data = f.value("data", "");
            if (f["opcode"] == "binary" && data.find("Claude Code stand-in") != std::string::npos) output = true;
            if (data.find("\"capabilities\"") != std::string::npos) capabilities = true;
            if (data.find("\"stream_info\"") != std::string::npos) info = true;
          }
        }
        return output && capabilities && info;
      },
      10s);
  EXPECT_TRUE(output);
  EXPECT_TRUE(capabilities);
  EXPECT_TRUE(info);

  // Every request so far (start event, ttyd token) ran on our own HTTP transport: libcurl
  // and the libraries behind it were never loaded into the long-running process.
  auto maps = ReadFile("/proc/" + std::to_string(pid()) + "/maps");
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->find("libcurl"), std::string::npos);

  // The lobby is killed a few seconds after going live.
  EXPECT_TRUE(testing::WaitUntil([&] { return !hasSession("quorlane-lobby"); }, 10s));
  EXPECT_TRUE(hasSession("quorlane-" + id));

  // F10 stops: end event, registry entry and tmux sessions gone, exit status 0. A second F10
  // and the agent's stop during the flush change nothing.
  ASSERT_TRUE(control("POST", "/fkey?key=f10"));
  ASSERT_TRUE(testing::WaitUntil([&] { return status().value("phase", "") == "stopping"; }, 10s));
  EXPECT_TRUE(control("POST", "/fkey?key=f10"));
  EXPECT_TRUE(control("POST", "/stop-broadcast", R"({"conclusion":"failure"})"));
  Json events = service.WaitForRequests("/api/lives/session-event", 2, 20s);
  ASSERT_EQ(events.size(), 2u) << errors() << service.Log() << "exit: " << exitStatus();
  const Json end = Json::parse(events[1]["body"].get<std::string>());
  EXPECT_EQ(end, Json({{"sessionId", id}, {"event", "end"}}));
  EXPECT_TRUE(testing::WaitUntil([&] { return exitStatus() == "0"; }, 10s)) << errors();
  EXPECT_FALSE(fs::exists(stateDir() + "/sessions/" + id + ".json"));
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(hasSession("quorlane-" + id));
  EXPECT_FALSE(hasSession("quorlane-" + id + "-ttyd-main"));
  EXPECT_NE(errors().find("[stop] Graceful shutdown: waiting 10s for final metadata flush..."),
            std::string::npos);
}

TEST_F(OrchestratorE2ETest, DetachedJobRelaysTheAgentWindowAndNeverThePin) {
  // As an unattended job: started in a session no terminal is attached to. The only tmux
  // client is then ttyd's, and it must go on showing the agent, not the info window.
  start();
  const Json st = goLive();
  const std::string id = st["sessionId"];
  const std::string followed =
      "[attach] no terminal shows our session: no client moved to quorlane-" + id;
  ASSERT_TRUE(testing::WaitUntil([&] { return errors().find(followed) != std::string::npos; }, 20s))
      << errors();
  EXPECT_EQ(Trim(tmux.Tmux({"list-clients", "-F", "#{session_name} #{window_name}"}).out),
            "quorlane-" + id + "-ttyd-main main");

  // What reaches viewers after that is still the agent's window.
  ASSERT_EQ(tmux.Tmux({"send-keys", "-t", "quorlane-" + id + ":main", "-l", "z"}).exit_code, 0);
  std::string relayed;
  const bool typed = testing::WaitUntil(
      [&] {
        relayed.clear();
        for (const auto& conn : service.Connections("/api/lives/broadcast/ws")) {
          for (const auto& f : conn["frames"]) {
            if (f["opcode"] == "binary") relayed += f.value("data", "");
          }
        }
        return relayed.find("KEY:7a") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(typed) << relayed;
  EXPECT_EQ(relayed.find("BROADCAST SYSTEM"), std::string::npos);
  EXPECT_EQ(relayed.find("PIN:"), std::string::npos);
}

TEST_F(OrchestratorE2ETest, OnlyTheTerminalItWasStartedFromFollowsTheBroadcast) {
  // A user with two terminals on one tmux: one on the session that starts quorlane, one on
  // another. Only the first moves; the other and the ttyd client stay where they are.
  ASSERT_TRUE(tmux.NewSession("other", "sleep 600"));
  const std::string gate = home.file("gate");
  launch("", gate);
  ASSERT_TRUE(tmux.AttachTerminal("outer"));
  ASSERT_TRUE(tmux.AttachTerminal("other"));
  std::string seen;
  ASSERT_TRUE(waitForClients("other outer", &seen)) << seen;
  std::ofstream(gate) << "go";
  waitReady();
  EXPECT_TRUE(waitForClients("other quorlane-lobby", &seen)) << seen << errors();

  const std::string id = goLive()["sessionId"];
  EXPECT_TRUE(waitForClients("other quorlane-" + id + " quorlane-" + id + "-ttyd-main", &seen))
      << seen << errors();
}

TEST_F(OrchestratorE2ETest, ResumeModeKeepsTheSessions) {
  start("--resume https://live.example/live/ab12cd34/");
  const Json st = goLive();
  EXPECT_EQ(st["sessionId"], "ab12cd34");
  ASSERT_TRUE(control("POST", "/stop-broadcast", R"({"conclusion":"success","message":"done"})"));
  Json events = service.WaitForRequests("/api/lives/session-event", 2, 20s);
  ASSERT_EQ(events.size(), 2u) << errors();
  const Json end = Json::parse(events[1]["body"].get<std::string>());
  EXPECT_EQ(end["conclusion"], "success");
  EXPECT_EQ(end["message"], "done");
  // The loop has ended, but the broadcast's sessions stay for a later start with the same id.
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists(stateDir() + "/sessions/ab12cd34.json"); }, 5s));
  EXPECT_TRUE(hasSession("quorlane-ab12cd34"));
  EXPECT_TRUE(hasSession("quorlane-ab12cd34-ttyd-main"));
}

TEST_F(OrchestratorE2ETest, InterruptCleansUpAtOnce) {
  start();
  ASSERT_EQ(::kill(pid(), SIGINT), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return exitStatus() == "0"; }, 5s)) << errors();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(hasSession("quorlane-lobby"));
  // The service was not told anything.
  EXPECT_EQ(service.Requests("/api/lives/session-event").size(), 0u);
}

TEST(OrchestratorStartupTest, MissingTmuxGivesTwoLinesAndStatus1) {
  testing::TempDir home;
  RunOptions o;
  o.argv = {std::getenv("QUORLANE_BIN")};
  // Inside tmux (as TMUX says) no terminal of its own is needed, so the start gets as far as tmux.
  o.env = std::vector<std::string>{"PATH=" + home.path(), "HOME=" + home.path(),
                                   "QUORLANE_HOME=" + home.path(), "TMUX=/nonexistent/default,1,0"};
  o.timeout = 15s;
  auto r = quorlane::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err,
            "[error] failed to create tmux session: exec: \"tmux\": executable file not found in $PATH\n"
            "Make sure tmux is installed.\n");
  EXPECT_FALSE(fs::exists(home.path() + "/.quorlane/control.sock"));
}

// Started from a script or a job with no terminal and no tmux around it, the orchestrator says
// so and fails, before it touches tmux: another orchestrator's lobby on the same server lives on.
TEST(OrchestratorStartupTest, NoTerminalFailsWithoutTouchingTmux) {
  testing::PrivateTmux tmux;
  ASSERT_TRUE(tmux.NewSession("quorlane-lobby", "sleep 600"));
  testing::TempDir home;
  RunOptions o;
  o.argv = {std::getenv("QUORLANE_BIN")};
  std::vector<std::string> env = core::FilterEnv(tmux.Env(), "HOME");
  env.push_back("HOME=" + home.path());
  env.push_back("QUORLANE_HOME=" + home.path());
  o.env = std::move(env);
  o.timeout = 15s;
  auto r = quorlane::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("Error: quorlane needs a terminal"), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find("open terminal failed"), std::string::npos) << r->err;
  EXPECT_TRUE(tmux.Tmux({"has-session", "-t", "quorlane-lobby"}).ok());
  EXPECT_FALSE(fs::exists(home.path() + "/.quorlane/control.sock"));
}

}  // namespace
}  // namespace quorlane::app
