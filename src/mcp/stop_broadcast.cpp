// "stop_broadcast": in automated jobs the broadcast may only end once the work is committed
// and pushed, and never while background agents still run; the stop request carries the
// commit, the branch and any push failure.

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "control/control_client.hpp"
#include "core/debug.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "mcp/media.hpp"
#include "mcp/tools.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::mcp {
namespace {

// The push token reaches git's credential helper through this variable, never through a
// command line or the repository's configuration.
constexpr const char* kPushTokenVar = "QUORLANE_PUSH_TOKEN";
constexpr const char* kTokenHelper =
    "!f() { test \"$1\" = get && printf 'username=x-access-token\\npassword=%s\\n' "
    "\"$QUORLANE_PUSH_TOKEN\"; }; f";

struct Git {
  const ToolContext& context;
  std::string dir;

  Result<RunResult> run(std::vector<std::string> args) const {
    RunOptions options;
    options.argv = {"git", "-C", dir};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = context.gitTimeout;
    return Run(options);
  }
  // Trimmed standard output of a successful run; none when git fails.
  std::optional<std::string> output(std::vector<std::string> args) const {
    auto result = run(std::move(args));
    if (!result || !result->ok()) return std::nullopt;
    return Trim(result->out);
  }
};

// What went wrong with a finished child, in the words of an exit report.
std::string describeFailure(const Result<RunResult>& result) {
  if (!result) return result.error().message;
  if (result->timed_out) return "timed out";
  if (result->signal != 0) return "signal: " + std::to_string(result->signal);
  return "exit status " + std::to_string(result->exit_code);
}

// The lines of `git status --porcelain` that stop the broadcast from ending; files under
// .claude/ belong to the job and are never committed.
std::vector<std::string> uncommittedLines(const std::string& porcelain) {
  std::vector<std::string> counted;
  for (const auto& line : Split(porcelain, '\n')) {
    std::string path = Trim(line);
    if (path.size() > 2) path = Trim(std::string_view(path).substr(2));
    if (path.empty() || StartsWith(path, ".claude/")) continue;
    counted.push_back(line);
  }
  return counted;
}

struct URLParts {
  std::string scheme, userinfo, host, rest;
};

// scheme://[userinfo@]host[path...]; scp-like remotes and plain paths are not URLs here.
std::optional<URLParts> parseURL(const std::string& text) {
  static const RE2 kURL(R"(^([A-Za-z][A-Za-z0-9+.\-]*)://(?:([^/?#@]*)@)?([^/?#]*)(.*)$)");
  URLParts parts;
  if (!RE2::FullMatch(text, kURL, &parts.scheme, &parts.userinfo, &parts.host, &parts.rest)) {
    return std::nullopt;
  }
  return parts;
}

// Points origin at the job's git server (scheme and host of base_url, path kept). Returns
// whether the origin was rewritten.
bool rewriteOrigin(const Git& git, const std::string& base_url, bool have_token) {
  auto origin = git.output({"remote", "get-url", "origin"});
  if (!origin) return false;
  auto from = parseURL(*origin);
  auto base = parseURL(base_url);
  if (!from || !base || base->host.empty()) return false;
  std::string url = base->scheme + "://";
  // With a token the push authenticates by itself; a user part would only get in its way.
  if (!have_token && !from->userinfo.empty()) url += from->userinfo + "@";
  url += base->host + from->rest;
  (void)git.run({"remote", "set-url", "origin", url});
  core::WriteStderrLine("auto-git: updated origin host to " + base->host);
  return true;
}

// Pushes the current branch to origin; returns the push error ("" on success).
std::string push(const Git& git) {
  const std::string token = !Getenv("ORVANTA_REPO_TOKEN").empty() ? Getenv("ORVANTA_REPO_TOKEN")
                                                                  : Getenv("ORVANTA_TOKEN");
  bool rewritten = false;
  if (const std::string base = Getenv("ORVANTA_BASE_URL"); !base.empty()) {
    rewritten = rewriteOrigin(git, base, !token.empty());
  }
  std::string branch = git.output({"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");
  if (branch.empty() || branch == "HEAD") branch = "main";

  RunOptions options;
  options.argv = {"git", "-c", "credential.helper="};
  const bool use_token = rewritten && !token.empty();
  if (use_token)
    options.argv.insert(options.argv.end(),
                        {"-c", std::string("credential.helper=") + kTokenHelper});
  options.argv.insert(options.argv.end(), {"-C", git.dir, "push", "origin", branch});
  // git must never stop to ask for a password.
  std::vector<std::string> env;
  for (auto& entry : CurrentEnvironment()) {
    if (StartsWith(entry, "GIT_ASKPASS=") || StartsWith(entry, "VSCODE_GIT_ASKPASS") ||
        StartsWith(entry, "GIT_TERMINAL_PROMPT=") ||
        StartsWith(entry, std::string(kPushTokenVar) + "=")) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  if (use_token) env.push_back(std::string(kPushTokenVar) + "=" + token);
  options.env = std::move(env);
  options.combine_output = true;
  options.timeout = git.context.pushTimeout;
  auto result = Run(options);
  if (result && result->ok()) {
    core::WriteStderrLine("auto-git: push ok (branch: " + branch + ")");
    return {};
  }
  std::string error = "push failed: " + describeFailure(result) + "\n" +
                      (result ? Trim(result->out) : std::string());
  core::WriteStderrLine("auto-git: " + error);
  return error;
}

std::atomic<int> g_backgroundTasks{0};

// The workspace archive goes to the broadcast's service beside the stop; nobody waits for it.
void startArchiveUpload(ToolContext& context, const std::string& dir) {
  auto session = core::FindSessionByWorkspace(dir);
  if (!session) session = core::FindActiveSession();
  if (!session || session->SessionID.empty()) return;
  std::string host = session->ServerHost;
  if (host.empty()) host = Getenv("ORVANTA_SERVER");
  if (host.empty()) host = core::kDefaultServerHost;
  auto upload = [dir, host, id = session->SessionID] {
    uploadWorkspaceArchive(dir, host, UploadScheme(host), id);
  };
  if (context.startTask) {
    context.startTask(std::move(upload));
    return;
  }
  ++g_backgroundTasks;
  // Fire and forget: the server ends when Claude Code closes its input, cutting the upload off.
  std::thread([upload = std::move(upload)] {
    upload();
    --g_backgroundTasks;
  }).detach();
}

bool backgroundAgentsRunning() {
  const std::string pane = Getenv("TMUX_PANE");
  if (pane.empty()) return false;
  auto capture = workspace::Tmux({"capture-pane", "-p", "-t", pane});
  if (!capture || !capture->ok()) return false;
  static const RE2 kAgents(R"(\d+ local agents?)");
  return RE2::PartialMatch(capture->out, kAgents);
}

}  // namespace

bool BackgroundTasksRunning() {
  return g_backgroundTasks.load() > 0;
}

ToolResult stopBroadcast(ToolContext& context, const std::string& agent_message,
                         const std::string& agent_conclusion) {
  std::string message = agent_message;
  std::string conclusion = agent_conclusion;
  const Git git{context, context.workDir.empty() ? WorkingDir() : context.workDir};
  const bool auto_git = Getenv("ORVANTA_AUTO_GIT") == "1";

  if (auto_git) {
    auto status = git.run({"status", "--porcelain"});
    // A large repository can make git slow: a check that could not finish is no pass.
    if (status && status->timed_out) {
      return {
          "Cannot end session: could not check for uncommitted changes: git status timed "
          "out after " +
              FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(context.gitTimeout)) +
              ".\n\nCall stop_broadcast again; if it keeps timing out, commit your work "
              "and check `git status` yourself first.",
          true};
    }
    if (status && status->ok()) {
      auto lines = uncommittedLines(status->out);
      if (!lines.empty()) {
        std::string hint = Getenv("ORVANTA_COMMIT_MESSAGE_HINT");
        if (hint.empty()) hint = "Use semantic commits: feat(scope): description";
        return {
            "Cannot end session: uncommitted changes detected.\n\nCommit your work first. Do "
            "NOT commit files under .claude/ \u2014 those are job-scoped config files.\n"
            "Commit message guidance: " +
                hint + "\n\nUncommitted files:\n" + Join(lines, "\n"),
            true};
      }
    }
  }

  if (backgroundAgentsRunning()) {
    return {
        "Cannot end session: background agents are still running.\n\nRun this bash command "
        "to wait for them to finish, then call stop_broadcast again:\n  bash -c 'while tmux "
        "capture-pane -p -t $TMUX_PANE 2>/dev/null | grep -qE \"[0-9]+ local agents?\"; do "
        "sleep 15; done'\n\nDo NOT retry stop_broadcast immediately \u2014 wait for agents to "
        "finish first.",
        true};
  }

  std::string push_error;
  if (auto_git) push_error = push(git);

  const std::string commit = git.output({"log", "-1", "--format=%H"}).value_or("");
  const std::string branch = git.output({"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");

  startArchiveUpload(context, git.dir);

  if (!push_error.empty()) {
    message += "\n\n\u26a0\ufe0f git push failed: " + push_error;
    conclusion = "failure";
  }

  const Json body = {{"conclusion", conclusion},
                     {"gitBranch", branch},
                     {"gitCommit", commit},
                     {"gitPushError", push_error},
                     {"message", message}};
  auto reply = control::ControlHTTPRequestWithBody(context.socketPath, "POST", "/stop-broadcast",
                                                   DumpJson(body));
  if (!reply) return {"Failed to stop broadcast: " + reply.error().message, true};
  return {*reply, false};
}

}  // namespace quorlane::mcp
