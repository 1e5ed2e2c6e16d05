// The broadcaster's chat connection against the local service stand-in.
#include "orchestrator/chat.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr const char* kChatPath = "/api/lives/chat/ws";

// The chat records handed to the state machine.
class Delivered {
 public:
  core::DeliverFn Fn() {
    return [this](core::UiMsg msg) {
      auto* chat = std::get_if<core::ChatMsgReceived>(&msg);
      if (chat == nullptr) return true;
      std::lock_guard lock(m_mu);
      m_records.push_back(chat->Msg);
      m_cv.notify_all();
      return true;
    };
  }
  // Waits until a record satisfies check; returns all records so far.
  template <typename Check>
  std::vector<core::ChatMsg> WaitFor(Check check) {
    std::unique_lock lock(m_mu);
    m_cv.wait_for(lock, 20s,
                  [&] { return std::any_of(m_records.begin(), m_records.end(), check); });
    return m_records;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<core::ChatMsg> m_records;
};

// The text frames the client sent on each chat connection, in order, once count connections
// have each sent at least one.
std::vector<std::string> joins(const testing::ServiceProcess& service, size_t count) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    out.clear();
    for (const auto& conn : service.Connections(kChatPath)) {
      for (const auto& frame : conn["frames"]) {
        if (frame["dir"] == "in" && frame["opcode"] == "text") {
          out.push_back(frame["data"].get<std::string>());
          break;
        }
      }
    }
    if (out.size() >= count) return out;
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

class ChatTest : public ::testing::Test {
 protected:
  testing::ServiceProcess service;
  ScopedEnv server{"ORVANTA_SERVER", service.host()};
  ScopedEnv oldServer{"ORVANT_SERVER", ""};
  Delivered delivered;
};

TEST_F(ChatTest, JoinsAndDeliversEveryRecordThatDecodes) {
  std::promise<void> returned;
  std::jthread chat([&](std::stop_token stop) {
    ConnectChat("ab12cd34", delivered.Fn(), stop);
    returned.set_value();
  });
  ASSERT_EQ(joins(service, 1),
            std::vector<std::string>{
                R"({"type":"join","username":"Broadcaster","sessionId":"ab12cd34"})"});

  service.Script("viewers", {{"count", 5}});
  delivered.WaitFor([](const core::ChatMsg& m) { return m.Type == "viewers" && m.Count == 5; });
  // Records that do not decode are skipped, and the next one still arrives.
  for (const Json& send :
       {Json{{"text", "not json"}}, Json{{"json", Json::array({1})}},
        Json{{"json", {{"type", "viewers"}, {"count", "7"}}}},
        Json{{"json", {{"type", "chat"}, {"username", "v1"}, {"text", "hi"}}}}}) {
    Json body = send;
    body["path"] = kChatPath;
    ASSERT_EQ(service.Script("ws/send", body)["sent"], 1);
  }
  auto records = delivered.WaitFor([](const core::ChatMsg& m) { return m.Type == "chat"; });
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Username, "v1");
  EXPECT_EQ(records.back().Text, "hi");
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].Type, "viewers");
    EXPECT_TRUE(records[i].Count == 0 || records[i].Count == 5) << records[i].Count;
  }

  // The service ends the connection: the call returns, leaving reconnection to its caller.
  service.Script("ws/close", {{"path", kChatPath}});
  EXPECT_EQ(returned.get_future().wait_for(20s), std::future_status::ready);
}

// The chat task joins "default" while no broadcast runs and reconnects after a break, then
// with the broadcast's session id.
TEST_F(ChatTest, TaskReconnectsWithTheCurrentSession) {
  std::mutex mu;
  std::string session;
  std::jthread task([&](std::stop_token stop) {
    RunChatTask(
        [&] {
          std::lock_guard lock(mu);
          return session;
        },
        delivered.Fn(), stop, 20ms);
  });
  ASSERT_EQ(joins(service, 1).size(), 1u);
  {
    std::lock_guard lock(mu);
    session = "ab12cd34";
  }
  service.Script("ws/close", {{"path", kChatPath}});
  auto all = joins(service, 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], R"({"type":"join","username":"Broadcaster","sessionId":"default"})");
  EXPECT_EQ(all[1], R"({"type":"join","username":"Broadcaster","sessionId":"ab12cd34"})");
  auto done = std::async(std::launch::async, [&] {
    task.request_stop();
    task.join();
  });
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);  // a stop ends the open connection
}

// The first bytes a chat client sends to a listener on 127.0.0.1 standing in for host.
std::string firstBytes(const std::string& host) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  ScopedEnv server("ORVANTA_SERVER", host == "local" ? address : host);
  websocket::ConnectOptions options;
  options.dial_address = address;
  std::jthread chat([&](std::stop_token stop) {
    ConnectChat(
        "s", [](core::UiMsg) { return true; }, stop, options);
  });
  asio::ip::tcp::socket peer(io);
  acceptor.accept(peer);
  char buffer[3] = {};
  boost::system::error_code ec;
  asio::read(peer, asio::buffer(buffer), ec);
  peer.close();  // the client gives up on this peer and returns
  return std::string(buffer, sizeof buffer);
}

// Chat follows the relay's rule: plain TCP for local hosts, TLS for every other host, so a
// production service without a port in its host is reached too.
TEST(ChatDialTest, TlsForEveryHostButALocalOne) {
  EXPECT_EQ(firstBytes("local"), "GET");
  const std::string hello = firstBytes("chat.example.test:8443");
  EXPECT_EQ(hello[0], '\x16') << "a TLS handshake record";
}

}  // namespace
}  // namespace quorlane::orchestrator
