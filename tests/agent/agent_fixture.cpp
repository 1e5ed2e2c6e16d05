/*
 * Implements the agent test fixtures. SetUp skips the test when Claude Code is absent; otherwise
 * it builds a temporary home with a git identity, a one-commit work tree and a prepared Claude
 * Code home. claude and git run as subprocesses in the work tree with environments built from that
 * home. BroadcastTest starts the orchestrator inside a private tmux server and talks to it over
 * the control socket under the temporary home, so startOrchestrator must finish before goLive,
 * control or status are used.
 */
#include "agent_fixture.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "core/session_registry.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/claude_code.hpp"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Claude Code starts in a few seconds on an idle machine; two cores shared with a build take
// much longer.
constexpr auto kClaudeLimit = 180s;

}  // namespace

void AgentTest::SetUp() {
  // GTEST_SKIP inside SetUp marks the test skipped rather than failed when Claude Code is not
  // installed.
  if (testing::ClaudeCodePath().empty()) GTEST_SKIP() << testing::ClaudeCodeMissing();
  ASSERT_TRUE(fs::is_directory(testing::BuiltPluginDir()))
      << "no plug-in beside the built executable: " << testing::BuiltPluginDir();
  fs::create_directories(work);
  // Commits by the test and by the agent need an identity; HOME is the temporary one.
  ASSERT_TRUE(WriteFileAtomic(home.file(".gitconfig"),
                              "[user]\n\tname = Quorlane Test\n\temail = test@example.com\n"
                              "[init]\n\tdefaultBranch = main\n",
                              0644));
  // Runs after the .gitconfig is written, so its defaultBranch names the first branch main.
  git({"init", "-q"});
  ASSERT_TRUE(WriteFileAtomic(work + "/README.md", "# work\n", 0644));
  git({"add", "README.md"});
  git({"commit", "-qm", "init"});
  testing::PrepareClaudeHome(home.path(), {work});
}

std::vector<std::string> AgentTest::claudeEnv(const std::vector<std::string>& extra) const {
  auto env = testing::ClaudeCodeEnv(home.path(), model.url());
  env.push_back("QUORLANE_HOME=" + home.path());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

RunResult AgentTest::claude(const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env) const {
  RunOptions o;
  o.argv = {testing::ClaudeCodePath()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = claudeEnv(extra_env);
  o.cwd = work;
  o.timeout = kClaudeLimit;
  auto r = quorlane::Run(o);
  // EXPECT rather than ASSERT, so the caller still gets a RunResult; a process that could not
  // start gives a default RunResult.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  EXPECT_FALSE(r && r->timed_out) << "Claude Code did not finish; the model saw:\n" << model.Log();
  return r ? *r : RunResult{};
}

RunResult AgentTest::claudePrint(const std::string& prompt,
                                 const std::vector<std::string>& extra_env) const {
  return claude(
      {"-p", prompt, "--dangerously-skip-permissions", "--plugin-dir", testing::BuiltPluginDir()},
      extra_env);
}

std::string AgentTest::registerBroadcast() const {
  core::SessionFile session;
  session.SessionID = "agent001";
  session.BroadcastID = session.SessionID;
  session.ServerHost = service.host();
  session.Workspace = work;
  session.Project = "work";
  session.StartedAt = static_cast<int64_t>(std::time(nullptr));
  session.PID = static_cast<int>(::getpid());
  EXPECT_TRUE(core::WriteSessionFile(session));
  return session.SessionID;
}

std::vector<Json> AgentTest::metadata() const {
  std::vector<Json> out;
  for (const auto& r : service.Requests("/api/lives/metadata")) out.push_back(r["bodyJson"]);
  return out;
}

std::vector<std::string> AgentTest::subtypes() const {
  std::vector<std::string> out;
  for (const auto& record : metadata()) out.push_back(JsonStr(record, "subtype"));
  return out;
}

std::string AgentTest::git(const std::vector<std::string>& args) const {
  RunOptions o;
  o.argv = {"git", "-C", work};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // A minimal environment: HOME selects the fixture's .gitconfig, and PATH holds only system
  // directories.
  o.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  o.timeout = 30s;
  auto r = quorlane::Run(o);
  EXPECT_TRUE(r && r->ok()) << Join(args, " ") << ": " << (r ? r->err : r.error().message);
  return r ? r->out : "";
}

void BroadcastTest::startOrchestrator(const std::string& args,
                                      const std::vector<std::string>& extra_env, bool real_claude) {
  // The directory that supplies `claude` on the orchestrator's PATH: the real command's directory
  // or the fake's.
  const std::string claude_dir = real_claude
                                     ? testing::ClaudeCodeCommandDir()
                                     : fs::path(testing::FakeClaudePath()).parent_path().string();
  std::string variables = "QUORLANE_HOME=" + ShellQuote(home.path()) +
                          " ORVANTA_SERVER=" + service.host() +
                          " QUORLANE_DEBUG=1 CLAUDE_AUTO_UPDATE_DISABLED=1 PATH=" +
                          ShellQuote(fs::path(testing::TtydPath()).parent_path().string() + ":" +
                                     claude_dir + ":" + "/usr/local/bin:/usr/bin:/bin");
  for (const auto& entry : extra_env) variables += " " + ShellQuote(entry);
  // The inner ShellQuote protects the binary path inside the sh -c script, the outer one makes the
  // whole script a single word; standard error goes to the file errors() reads, and the trailing
  // sleep keeps the pane alive for 120 seconds after quorlane exits.
  const std::string command = "cd " + ShellQuote(work) + " && exec env " + variables + " sh -c " +
                              ShellQuote(ShellQuote(std::getenv("QUORLANE_BIN")) + " " + args +
                                         " 2>" + ShellQuote(home.file("err")) + "; sleep 120");
  // The server's environment is what tmux gives every pane, the Claude Code pane included.
  RunOptions o;
  // -d leaves the outer session with no terminal attached.
  o.argv = {"tmux", "new-session", "-d", "-s", "outer", "-x", "160", "-y", "48", command};
  // TMUX_TMPDIR puts the server's socket in the private tmux directory, away from any server of
  // the user.
  o.env = claudeEnv({"TMUX_TMPDIR=" + tmux.tmpdir(), "LANG=C.UTF-8"});
  o.timeout = 10s;
  auto started = quorlane::Run(o);
  ASSERT_TRUE(started && started->ok()) << (started ? started->err : started.error().message);
  const std::string socket = home.path() + "/.quorlane/control.sock";
  // The control socket appearing is taken as the orchestrator being up; on timeout its standard
  // error is shown.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(socket); }, 20s)) << errors();
}

Json BroadcastTest::goLive() {
  // Only that the request went through is checked here; the phase itself is checked by polling
  // /status.
  EXPECT_TRUE(control("POST", "/start-stream", R"({"shareProjectInfo":true})"));
  Json st;
  // st is assigned inside the predicate so the last status polled is both reported on timeout and
  // returned.
  EXPECT_TRUE(testing::WaitUntil([&] { return (st = status()).value("phase", "") == "live"; }, 60s))
      << st.dump() << errors();
  return st;
}

Result<HttpResponse> BroadcastTest::control(const std::string& method, const std::string& path,
                                            const std::string& body) const {
  HttpRequest r;
  r.method = method;
  // The host part only completes the URL; the request travels over the Unix socket.
  r.url = "http://localhost" + path;
  r.unix_socket = home.path() + "/.quorlane/control.sock";
  r.body = body;
  r.timeout = 10s;
  return HttpDo(r);
}

Json BroadcastTest::status() const {
  auto r = control("GET", "/status");
  // A transport or parse failure gives an empty object, so value("phase", "") falls back to its
  // default.
  if (!r) return Json::object();
  auto parsed = ParseJson(r->body);
  return parsed ? *parsed : Json::object();
}

std::string BroadcastTest::errors() const {
  // Empty until the orchestrator has written its standard error file.
  return ReadFile(home.file("err")).value_or("");
}

}  // namespace quorlane::agent
