// The relay end to end against the project's own stand-ins: quorlane-service and ttyd, both
// on 127.0.0.1, with tmux on a private server.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/json.hpp"
#include "relay/broadcast.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::relay {
namespace {

using namespace std::chrono_literals;
constexpr const char* kBroadcastPath = "/api/lives/broadcast/ws";

// Terminal output that reached the service on one connection (binary frames "0…").
std::string outputOn(const Json& conn) {
  std::string out;
  for (const auto& f : conn["frames"]) {
    if (JsonStr(f, "dir") != "in" || JsonStr(f, "opcode") != "binary") continue;
    const std::string data = JsonStr(f, "data");
    if (!data.empty() && data[0] == '0') out += data.substr(1);
  }
  return out;
}

TEST(ServiceRelayTest, StreamsKeepsMetadataAcrossServiceCloseAndTakesViewerInput) {
  testing::TempDir home;
  testing::ScopedEnv quorlaneHome("QUORLANE_HOME", home.path());
  testing::ScopedEnv noJobMode("ORVANTA_JOB_MODE", "");
  testing::PrivateTmux tmux;
  ASSERT_EQ(tmux.Tmux({"new-session", "-d", "-s", "quorlane-e2e1", "-n", "main", "cat"}).exit_code,
            0);
  testing::ServiceProcess service;
  // Echoes what viewers type, and prints a line every 100 ms so a dead service link is
  // noticed quickly.
  testing::TtydProcess ttyd(
      {"bash", "-c",
       "while :; do echo -n .; sleep 0.1; done & while IFS= read -r l; do echo \"got:$l\"; done"},
      {"-W"});

  core::SharedStatus status;
  {
    std::lock_guard lock(status.Mu);
    status.ServerHost = service.host();
    status.BroadcastID = "bc-e2e";
  }
  auto meta = std::make_shared<core::MetaChannel>(core::kMetaChannelSize);
  RelayOptions options;
  options.retryPause = 50ms;
  options.terminalSize = [] { return Result<TermSize>(Fail("not a terminal")); };
  std::jthread relay([&](std::stop_token stop) {
    ConnectBroadcast("e2e1", status, meta, ttyd.port(), "main", options, stop);
  });

  Json conns = service.WaitForConnections(kBroadcastPath, 1);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["query"],
            (Json{{"sessionId", "e2e1"}, {"broadcastId", "bc-e2e"}, {"paneId", "main"}}));
  const int first = static_cast<int>(JsonInt(conns[0], "id"));

  const std::string info =
      R"({"sessionId":"e2e1","subtype":"stream_info","timestamp":1,"type":"metadata"})";
  ASSERT_TRUE(meta->TrySend(info));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return service.Get("/_inspect/metadata?subtype=stream_info").size() == 1; }, 10s));

  // A viewer's bytes reach the program behind ttyd, and its answer comes back.
  const Json sent =
      service.Script("ws/send", Json{{"id", first}, {"binary", "0hello-from-viewer\r"}});
  ASSERT_EQ(JsonInt(sent, "sent"), 1) << DumpJson(sent);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return outputOn(service.Connections(kBroadcastPath)[0]).find("got:hello-from-viewer") !=
               std::string::npos;
      },
      10s))
      << outputOn(service.Connections(kBroadcastPath)[0]).substr(0, 2000) << "\n"
      << service.Log();

  // The service hangs up; an item queued meanwhile arrives on the next connection.
  service.Script("ws/close", Json{{"id", first}});
  const std::string caps =
      R"({"sessionId":"e2e1","subtype":"capabilities","timestamp":2,"type":"metadata"})";
  ASSERT_TRUE(meta->TrySend(caps));
  conns = service.WaitForConnections(kBroadcastPath, 2);
  ASSERT_GE(conns.size(), 2u) << "no reconnection after the service closed";
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return service.Get("/_inspect/metadata?subtype=capabilities").size() == 1; }, 10s));
  EXPECT_EQ(service.Get("/_inspect/metadata?subtype=stream_info").size(), 1u);

  relay.request_stop();
  relay.join();
  std::lock_guard lock(status.Mu);
  EXPECT_FALSE(status.ServerConn);
}

}  // namespace
}  // namespace quorlane::relay
