// "stop_broadcast" against a real control server, real git repositories in temp dirs and a
// private tmux server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "control/control_test_fixture.hpp"
#include "mcp/tools.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/private_tmux.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::mcp {
namespace {

using testing::ScopedEnv;

// A git server stand-in on 127.0.0.1 that asks every request for basic credentials and
// records the Authorization headers it is sent.
class CredentialRecorder {
 public:
  CredentialRecorder() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::listen(m_fd, 8);
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~CredentialRecorder() {
    m_thread.request_stop();
    m_thread.join();
    ::close(m_fd);
  }
  int port() const { return m_port; }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(m_mu);
    return m_auth;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      for (const auto& line : Split(request, '\n')) {
        if (StartsWith(line, "Authorization:") || StartsWith(line, "authorization:")) {
          std::lock_guard lock(m_mu);
          m_auth.push_back(Trim(line));
        }
      }
      const std::string reply =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int m_fd = -1;
  int m_port = 0;
  std::mutex m_mu;
  std::vector<std::string> m_auth;
  std::jthread m_thread;
};

class StopBroadcastTest : public control::ControlServerTest {
 protected:
  StopBroadcastTest() {
    context.socketPath = m_socket;
    context.workDir = repo;
  }

  // Runs git in dir and returns its trimmed output; fails the test when git fails.
  std::string git(const std::string& dir, std::vector<std::string> args) {
    RunOptions options;
    options.argv = {"git", "-C", dir};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(20);
    auto result = quorlane::Run(options);
    EXPECT_TRUE(result && result->ok())
        << Join(args, " ") << ": " << (result ? result->err : result.error().message);
    return result ? Trim(result->out) : "";
  }
  void put(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(
        MakeDirs(JoinPath(repo, relative).substr(0, JoinPath(repo, relative).rfind('/')), 0755));
    ASSERT_TRUE(WriteFileAtomic(JoinPath(repo, relative), text, 0644));
  }
  // A repository on branch "work" with one commit.
  void initRepo() {
    ASSERT_TRUE(MakeDirs(repo, 0755));
    git(repo, {"init", "-q", "-b", "work"});
    put("a.txt", "a\n");
    git(repo, {"add", "a.txt"});
    git(repo, {"commit", "-q", "-m", "first"});
  }
  std::string bareOrigin() {
    const std::string bare = home.file("origin.git");
    git(home.path(), {"init", "-q", "--bare", bare});
    git(repo, {"remote", "add", "origin", bare});
    return bare;
  }

  core::ControlStopMsg stopSent() {
    auto messages = m_loop.WaitFor(1);
    EXPECT_EQ(messages.size(), 1u);
    if (messages.empty()) return {};
    auto* stop = std::get_if<core::ControlStopMsg>(&messages[0]);
    EXPECT_NE(stop, nullptr);
    return stop ? *stop : core::ControlStopMsg{};
  }

  testing::TempDir home;
  std::string repo = home.path() + "/repo";
  ScopedEnv homeEnv{"HOME", home.path()};
  ScopedEnv noSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv authorName{"GIT_AUTHOR_NAME", "T"}, authorMail{"GIT_AUTHOR_EMAIL", "t@example.com"};
  ScopedEnv committerName{"GIT_COMMITTER_NAME", "T"},
      committerMail{"GIT_COMMITTER_EMAIL", "t@example.com"};
  ScopedEnv autoGit{"ORVANTA_AUTO_GIT", ""}, baseURL{"ORVANTA_BASE_URL", ""};
  ScopedEnv token{"ORVANTA_TOKEN", ""}, repoToken{"ORVANTA_REPO_TOKEN", ""};
  ScopedEnv pane{"TMUX_PANE", ""};
  ToolContext context;
};

constexpr const char* kStopReply =
    R"({"ok":true,"message":"Session will end in 10 seconds. Final metadata and transcript will be flushed before disconnecting."})";

TEST_F(StopBroadcastTest, WithoutAutoGitReportsCommitAndBranchAndPassesTheConclusionOn) {
  initRepo();
  put("dirty.txt", "uncommitted\n");  // not checked outside automated jobs
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  auto result = stopBroadcast(context, "did things", "weird");
  EXPECT_FALSE(result.isError);
  EXPECT_EQ(result.text, kStopReply);
  auto stop = stopSent();
  EXPECT_EQ(stop.Message, "did things");
  EXPECT_EQ(stop.Conclusion, "weird");
  EXPECT_EQ(stop.GitCommit, head);
  EXPECT_EQ(stop.GitBranch, "work");
  EXPECT_EQ(stop.GitPushError, "");
}

TEST_F(StopBroadcastTest, UncommittedWorkRefusesButJobConfigDoesNot) {
  ScopedEnv on{"ORVANTA_AUTO_GIT", "1"};
  ScopedEnv hint{"ORVANTA_COMMIT_MESSAGE_HINT", ""};
  initRepo();
  put(".claude/settings.json", "{}");
  put("a.txt", "changed\n");
  put("new.txt", "n\n");
  auto refused = stopBroadcast(context, "m", "success");
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.text,
            "Cannot end session: uncommitted changes detected.\n\nCommit your work first. Do NOT "
            "commit files under .claude/ \u2014 those are job-scoped config files.\nCommit "
            "message guidance: Use semantic commits: feat(scope): description\n\nUncommitted "
            "files:\n M a.txt\n?? new.txt");
  EXPECT_EQ(m_loop.Count(), 0u);

  // Once only job config is left, the check passes and the push runs.
  git(repo, {"add", "a.txt", "new.txt"});
  git(repo, {"commit", "-q", "-m", "second"});
  const std::string bare = bareOrigin();
  auto result = stopBroadcast(context, "m", "success");
  EXPECT_FALSE(result.isError) << result.text;
  auto stop = stopSent();
  EXPECT_EQ(stop.Conclusion, "success");
  EXPECT_EQ(stop.GitPushError, "");
  EXPECT_EQ(git(bare, {"rev-parse", "work"}), git(repo, {"rev-parse", "HEAD"}));
}

TEST_F(StopBroadcastTest, FailedPushTurnsTheConclusionIntoFailure) {
  ScopedEnv on{"ORVANTA_AUTO_GIT", "1"};
  initRepo();  // no origin to push to
  auto result = stopBroadcast(context, "all good", "success");
  EXPECT_FALSE(result.isError);
  auto stop = stopSent();
  EXPECT_EQ(stop.Conclusion, "failure");
  EXPECT_EQ(stop.GitPushError.rfind("push failed: exit status 128\n", 0), 0u) << stop.GitPushError;
  EXPECT_NE(stop.GitPushError.find("origin"), std::string::npos) << stop.GitPushError;
  EXPECT_EQ(stop.Message, "all good\n\n\u26a0\ufe0f git push failed: " + stop.GitPushError);
  EXPECT_EQ(stop.GitBranch, "work");
}

// A repository too large to check in time must not end the job with its work uncommitted.
TEST_F(StopBroadcastTest, CommitCheckThatTimesOutRefuses) {
  ScopedEnv on{"ORVANTA_AUTO_GIT", "1"};
  initRepo();
  put("a.txt", "changed\n");
  // git status asks the file-system monitor hook first; this one never answers in time.
  git(repo, {"config", "core.fsmonitor", "sleep 30"});
  context.gitTimeout = std::chrono::milliseconds(500);
  auto refused = stopBroadcast(context, "m", "success");
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.text.rfind("Cannot end session: could not check for uncommitted changes: "
                               "git status timed out",
                               0),
            0u)
      << refused.text;
  EXPECT_EQ(m_loop.Count(), 0u);
}

TEST_F(StopBroadcastTest, NotARepositoryStillStops) {
  ScopedEnv on{"ORVANTA_AUTO_GIT", "1"};
  ASSERT_TRUE(MakeDirs(repo, 0755));
  auto result = stopBroadcast(context, "", "");
  EXPECT_FALSE(result.isError);
  auto stop = stopSent();
  EXPECT_EQ(stop.Conclusion, "failure");
  EXPECT_EQ(stop.GitCommit, "");
  EXPECT_EQ(stop.GitBranch, "");
  EXPECT_FALSE(stop.GitPushError.empty());
}

// The origin moves to the job's git server, the push token reaches git only through its
// credential helper, and nothing of it is stored in the repository.
TEST_F(StopBroadcastTest, TokenPushRewritesOriginAndKeepsTheTokenOutOfTheRepository) {
  CredentialRecorder server;
  ScopedEnv on{"ORVANTA_AUTO_GIT", "1"};
  ScopedEnv base{"ORVANTA_BASE_URL", "http://127.0.0.1:" + std::to_string(server.port())};
  ScopedEnv secret{"ORVANTA_REPO_TOKEN", "s3cret-token"};
  ScopedEnv other{"ORVANTA_TOKEN", "other-token"};
  initRepo();
  git(repo, {"remote", "add", "origin", "https://olduser:oldpw@git.example.com/org/repo.git"});
  auto result = stopBroadcast(context, "m", "success");
  EXPECT_FALSE(result.isError);
  EXPECT_EQ(git(repo, {"remote", "get-url", "origin"}),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/org/repo.git");
  // base64("x-access-token:s3cret-token")
  const auto auth = server.authorizations();
  EXPECT_NE(std::find(auth.begin(), auth.end(),
                      "Authorization: Basic eC1hY2Nlc3MtdG9rZW46czNjcmV0LXRva2Vu"),
            auth.end())
      << Join(auth, " | ");
  EXPECT_EQ(ReadFile(repo + "/.git/config").value_or("").find("s3cret"), std::string::npos);
  auto stop = stopSent();
  EXPECT_EQ(stop.Conclusion, "failure");  // the stand-in refuses every credential
  EXPECT_EQ(stop.GitPushError.find("s3cret"), std::string::npos);
  EXPECT_EQ(stop.Message.find("s3cret"), std::string::npos);
}

TEST_F(StopBroadcastTest, WithoutTokenTheOriginKeepsItsUserPart) {
  ScopedEnv on{"ORVANTA_AUTO_GIT", "1"};
  ScopedEnv base{"ORVANTA_BASE_URL", "http://127.0.0.1:1"};
  initRepo();
  git(repo, {"remote", "add", "origin", "https://bot@git.example.com:8443/org/repo.git"});
  stopBroadcast(context, "m", "success");
  EXPECT_EQ(git(repo, {"remote", "get-url", "origin"}), "http://bot@127.0.0.1:1/org/repo.git");
  stopSent();
}

TEST_F(StopBroadcastTest, BackgroundAgentsRefuseTheStop) {
  testing::PrivateTmux tmux;
  struct Case {
    std::string screen;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"1 local agent", true},
      {"12 local agents running", true},
      {"no local agents", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string session = "s" + std::to_string(i);
    ASSERT_TRUE(tmux.NewSession(session, "printf '" + cases[i].screen + "\\n'; sleep 30"));
    ASSERT_TRUE(tmux.WaitForText(session, cases[i].screen));
    const std::string paneID =
        Trim(tmux.Tmux({"display-message", "-p", "-t", session, "#{pane_id}"}).out);
    ScopedEnv target{"TMUX_PANE", paneID};
    auto result = stopBroadcast(context, "", "");
    EXPECT_EQ(result.isError, cases[i].refused) << cases[i].screen;
    if (cases[i].refused) {
      EXPECT_EQ(
          result.text.rfind("Cannot end session: background agents are still running.\n\n", 0), 0u);
      EXPECT_NE(result.text.find("grep -qE \"[0-9]+ local agents?\"; do sleep 15; done'"),
                std::string::npos);
    }
  }
  EXPECT_EQ(m_loop.WaitFor(1).size(), 1u);  // only the last case stopped
}

}  // namespace
}  // namespace quorlane::mcp
