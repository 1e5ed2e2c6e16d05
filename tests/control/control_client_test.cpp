/*
 * Tests the client calls that send one HTTP request over the control Unix socket, using the
 * fixture's running server and recording loop. They check that any reply body comes back as a
 * success whatever its status code. They check that a JSON body reaches the loop as a stop
 * message, and that a missing or silent socket fails with a "control server unavailable: "
 * message. A request that cannot be built must fail with some other message.
 */
#include "control/control_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "control/control_test_fixture.hpp"

namespace quorlane::control {
namespace {

using namespace std::chrono_literals;

class ControlClientTest : public ControlServerTest {};

TEST_F(ControlClientTest, ReturnsReplyBodiesWhateverTheStatus) {
  {
    // Writes to the shared record are made under its mutex, as every test here does.
    std::lock_guard lock(m_status.Mu);
    m_status.Phase = "live";
  }
  auto status = ControlHTTPRequest(m_socket, "GET", "/status");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(
      *status,
      R"({"broadcastId":"","pendingImages":0,"phase":"live","pinCode":"","sessionId":"","uptime":"","url":"","viewers":0})");

  // A 400 reply still counts as success, and the body is returned as is, trailing newline
  // included.
  auto missingKey = ControlHTTPRequest(m_socket, "POST", "/fkey");
  ASSERT_TRUE(missingKey) << missingKey.error().message;
  EXPECT_EQ(*missingKey, "{\"error\":\"key parameter required\"}\n");

  // A 405 likewise yields its body rather than an error.
  auto wrongMethod = ControlHTTPRequest(m_socket, "GET", "/restart-claude");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(*wrongMethod, "method not allowed\n");
}

TEST_F(ControlClientTest, SendsJsonBodies) {
  auto reply = ControlHTTPRequestWithBody(m_socket, "POST", "/stop-broadcast?conclusion=success",
                                          R"({"message":"done","gitCommit":"abc"})");
  ASSERT_TRUE(reply) << reply.error().message;
  auto messages = m_loop.WaitFor(1);
  ASSERT_EQ(messages.size(), 1u);
  const auto& stop = std::get<core::ControlStopMsg>(messages[0]);
  EXPECT_EQ(stop.Message, "done");
  EXPECT_EQ(stop.Conclusion, "success");
  EXPECT_EQ(stop.GitCommit, "abc");
}

TEST_F(ControlClientTest, UnreachableServerIsReportedAsUnavailable) {
  const std::string missing = m_dir.path() + "/none.sock";
  // Both the plain call and the body-carrying call are checked against a socket path that was
  // never created.
  for (auto reply : {ControlHTTPRequest(missing, "GET", "/status"),
                     ControlHTTPRequestWithBody(missing, "POST", "/start-stream", "{}")}) {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with("control server unavailable: "))
        << reply.error().message;
  }
}

TEST_F(ControlClientTest, HungServerRunsIntoTheTimeLimit) {
  // A socket that accepts connections (the backlog) but never answers.
  const std::string path = m_dir.path() + "/hung.sock";
  // The socket is bound and listening but never accepted, so a connect can complete from the
  // backlog while the request gets no answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto start = std::chrono::steady_clock::now();
  // The call is given an explicit 300 ms limit; the 3 s bound below leaves room above that limit
  // yet fails if the call waits with no limit.
  auto reply = controlRequest(path, "GET", "/status", nullptr, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("control server unavailable: "))
      << reply.error().message;
  EXPECT_LT(took, 3s);
}

TEST_F(ControlClientTest, RequestThatCannotBeBuiltIsNotAConnectionError) {
  // A method with a space, an empty method, and a path carrying CR LF plus an extra header line
  // must each fail. Since the server at m_socket is up, the error must not read as unavailable.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GE T", "/status"}, {"", "/status"}, {"GET", "/status\r\nX: y"}}) {
    auto reply = ControlHTTPRequest(m_socket, method, path);
    ASSERT_FALSE(reply) << method << path;
    EXPECT_FALSE(reply.error().message.starts_with("control server unavailable"))
        << reply.error().message;
  }
}

}  // namespace
}  // namespace quorlane::control
