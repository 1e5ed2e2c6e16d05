/*
 * Tests the panes Client against a FakeControl on a temporary Unix socket. Each test sets canned
 * bodies per path, calls the client, and checks either the decoded value or the requests the fake
 * recorded. A reply that does not decode, a 404 text page, an absent socket and a server that does
 * not answer must all come back as errors. A null pane list and unknown status members are
 * accepted.
 */
#include "panes/client.hpp"

#include <gtest/gtest.h>

#include "fake_control.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::panes {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::ScopedEnv;
using quorlane::testing::TempDir;

// Members are initialised in declaration order: the directory exists before sock names a file in
// it, and sock is set before the fake binds to it and the client is handed it.
class ClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string sock = dir.file("control.sock");
  testing::FakeControl control{sock};
  Client client{sock, 2s};
};

TEST_F(ClientTest, DecodesStatusAndPanes) {
  control.Reply(
      "/status",
      R"({"broadcastId":"b1","pendingImages":2,"phase":"live","pinCode":"4711",)"
      R"("sessionId":"s1","uptime":"1m5s","url":"http://localhost:3000/live/b1","viewers":7})");
  control.Reply(
      "/panes",
      R"([{"paneId":"main","name":"Agent 1","active":true},{"paneId":"p2","name":"Agent 2","active":false}])");
  auto status = client.GetStatus();
  ASSERT_TRUE(status) << status.error().message;
  // StatusResponse compares in member order (session id, broadcast id, URL, PIN, viewers, uptime,
  // phase), so the reply's key order does not matter; pendingImages has no counterpart among the
  // seven compared values.
  EXPECT_EQ(*status, (StatusResponse{"s1", "b1", "http://localhost:3000/live/b1", "4711", 7, "1m5s",
                                     "live"}));
  auto panes = client.GetPanes();
  ASSERT_TRUE(panes) << panes.error().message;
  EXPECT_EQ(*panes,
            (std::vector<core::PaneStatus>{{"main", "Agent 1", true}, {"p2", "Agent 2", false}}));
  // Only the first recorded request is checked for method and target; the count of two shows that
  // each call made exactly one request.
  const auto requests = control.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/status");
}

TEST_F(ClientTest, RepliesThatDoNotDecodeAreErrors) {
  struct Case {
    const char* name;
    const char* status;
    const char* panes;
  };
  // Each case pairs a bad status body with a bad panes body, so one loop checks both decoders for
  // the same kind of fault.
  const Case cases[] = {
      {"not JSON", "<html>", "oops"},
      {"wrong shape", "[1,2]", R"({"paneId":"x"})"},
      {"wrong member types", R"({"viewers":"many"})", R"([{"paneId":"x","active":"yes"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control.Reply("/status", c.status);
    control.Reply("/panes", c.panes);
    EXPECT_FALSE(client.GetStatus());
    EXPECT_FALSE(client.GetPanes());
  }
}

// No Reply is set, so the fake answers 404 with its plain-text page; both calls must fail.
TEST_F(ClientTest, NotFoundTextIsAnError) {
  // An orchestrator without these endpoints answers with a plain-text 404 page.
  EXPECT_FALSE(client.GetStatus());
  EXPECT_FALSE(client.GetPanes());
}

TEST_F(ClientTest, NullPaneListIsEmptyAndUnknownStatusMembersAreIgnored) {
  // "null" decodes to an empty pane list rather than an error, and a status without viewers leaves
  // Viewers at 0.
  control.Reply("/panes", "null");
  control.Reply("/status", R"({"phase":"menu","extra":{"x":1}})");
  auto panes = client.GetPanes();
  ASSERT_TRUE(panes);
  EXPECT_TRUE(panes->empty());
  auto status = client.GetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Phase, "menu");
  EXPECT_EQ(status->Viewers, 0);
}

TEST_F(ClientTest, PostsStartRequestAndFunctionKeys) {
  control.Reply("/start-stream", R"({"ok":true})");
  control.Reply("/fkey", R"({"action":"x","ok":true})");
  // The arguments map to promptSharing and shareProjectInfo in that order; the optional third is
  // written as claudeResumeId only when given, as the two bodies below show.
  ASSERT_TRUE(client.PostStartStream(true, false));
  ASSERT_TRUE(client.PostStartStream(false, true, "0b7e7c4e-1d2a-4f7e-9a51-3c0a8f1e2b6d"));
  ASSERT_TRUE(client.PostFKey("f2"));
  // A key that would otherwise add its own query members arrives as one value.
  ASSERT_TRUE(client.PostFKey("f3&key=f10"));
  const auto starts = control.WaitForRequests("/start-stream", 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].method, "POST");
  EXPECT_EQ(starts[0].contentType, "application/json");
  EXPECT_EQ(starts[0].body, R"({"promptSharing":true,"shareProjectInfo":false})");
  EXPECT_EQ(
      starts[1].body,
      R"({"promptSharing":false,"shareProjectInfo":true,"claudeResumeId":"0b7e7c4e-1d2a-4f7e-9a51-3c0a8f1e2b6d"})");
  const auto keys = control.WaitForRequests("/fkey", 2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].target, "/fkey?key=f2");
  EXPECT_EQ(keys[0].body, "");
  // '&' and '=' are percent-encoded, so the server sees a single key parameter and no second one.
  EXPECT_EQ(keys[1].target, "/fkey?key=f3%26key%3Df10");
}

TEST_F(ClientTest, MissingOrHungOrchestratorIsAnError) {
  Client nobody(dir.file("absent.sock"), 2s);
  EXPECT_FALSE(nobody.GetStatus());
  EXPECT_FALSE(nobody.PostStartStream(true, true));

  control.Reply("/status", R"({"phase":"live"})");
  // The fake records the request and then holds back its reply; a client allowed only 200ms gives
  // up and reports an error.
  control.Hang(true);
  Client impatient(sock, 200ms);
  auto status = impatient.GetStatus();
  EXPECT_FALSE(status);
  // Releases the held serving thread so it can answer and end before the fixture is torn down.
  control.Hang(false);
}

TEST(NewClientTest, UsesTheStateDirectorysSocket) {
  TempDir home;
  ScopedEnv env("QUORLANE_HOME", home.path());
  EXPECT_EQ(NewClient().SockPath(), home.path() + "/.quorlane/control.sock");
}

}  // namespace
}  // namespace quorlane::panes
