/*
 * Starts a broadcast in numbered steps. It picks the session and broadcast ids, clears leftovers
 * and builds a tmux session with info and help windows, then fills in the session's environment
 * and options and checks the login. It then posts the start event to the service, applies the
 * environment the service returns, registers the MCP server for each plug-in, spawns the main
 * pane, writes the session file and queues delayed metadata for viewers. Most tmux calls drop
 * their results; only session creation, a missing login and a failed main pane spawn end the start
 * with a StreamErrorMsg. The shared status is updated under its mutex as values become known, and
 * one span traces the whole run.
 */
#include <fmt/format.h>
#include <unistd.h>

#include "auth/login.hpp"
#include "auth/token_store.hpp"
#include "core/debug.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "mcp/mcp_config.hpp"
#include "orchestrator/stream.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "telemetry/handover.hpp"
#include "telemetry/tracing.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::orchestrator {
namespace {

// Telemetry settings copied into the broadcast session as they are.
constexpr const char* kOtelVariables[] = {
    "OTEL_EXPORTER_OTLP_ENDPOINT",        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
    "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT",   "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
    "OTEL_EXPORTER_OTLP_INSECURE",        "OTEL_EXPORTER_OTLP_PROTOCOL",
    "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL",
    "OTEL_SERVICE_NAME",                  "OTEL_RESOURCE_ATTRIBUTES",
    "OTEL_TRACES_EXPORTER",               "OTEL_LOGS_EXPORTER",
    "OTEL_TRACES_EXPORT_INTERVAL",        "OTEL_LOGS_EXPORT_INTERVAL",
    "CLAUDE_CODE_ENABLE_TELEMETRY",       "CLAUDE_CODE_ENHANCED_TELEMETRY_BETA"};

// Project settings, copied into the session only when set in this process.
constexpr const char* kQuorlaneVariables[] = {
    "QUORLANE_EXTRA_PLUGINS", "QUORLANE_APPEND_SYSTEM_PROMPT", "QUORLANE_APPEND_SYSTEM_PROMPT_FILE",
    "QUORLANE_INITIAL_PROMPT_FILE", "QUORLANE_KEYBOARD_PIN"};

// Job settings, also copied only when set.
constexpr const char* kJobVariables[] = {
    "ORVANTA_JOB_ID",       "ORVANTA_TOKEN",        "ORVANTA_REPO_TOKEN",
    "ORVANTA_BASE_URL",     "ORVANTA_OWNER",        "ORVANTA_PROJECT_NAME",
    "ORVANTA_JOB_MODE",     "ORVANTA_AUTO_GIT",     "ORVANTA_COMMIT_MESSAGE_HINT",
    "ORVANTA_PROXY_URL",    "ORVANTA_PROXY_SOCKET", "ORVANTA_PROXY_TOKEN"};

// Sets a variable in the tmux session's environment, which windows created later inherit; the
// result is dropped.
void setEnv(const std::string& session, const std::string& name, const std::string& value) {
  (void)workspace::Tmux({"set-environment", "-t", session, name, value});
}

// An empty value counts as unset, so an empty variable is never copied.
void copyIfSet(const std::string& session, const char* name) {
  const std::string value = Getenv(name);
  if (!value.empty()) setEnv(session, name, value);
}

// Prefixes the command with this process's TERM_PROGRAM, quoted if needed. Example:
// TERM_PROGRAM=foo turns "cmd" into "TERM_PROGRAM=foo cmd"; when it is unset the command comes
// back unchanged.
std::string withTermProgram(const std::string& command) {
  const std::string term = Getenv("TERM_PROGRAM");
  if (term.empty()) return command;
  return "TERM_PROGRAM=" + ShellQuoteIfNeeded(term) + " " + command;
}

// Logs the error, records it on the span and marks the span failed; the EndSpan guard ends the
// span later.
core::UiMsg streamError(telemetry::Span& span, Error err) {
  core::Debugf("[stream] start failed: {}", err.message);
  span.RecordError(err.message);
  span.SetStatus(telemetry::StatusCode::kError, err.message);
  return core::StreamErrorMsg{std::move(err)};
}

// Puts the message on the pane's metadata queue after the delay, waiting for room.
void sendLater(Background* tasks, std::shared_ptr<core::MetaChannel> queue,
               std::chrono::milliseconds delay, std::function<std::string()> make) {
  // Without a task owner or a queue nothing is sent. The message is built only after the delay,
  // and a stop during the sleep cancels it.
  if (!tasks || !queue) return;
  tasks->Start([queue, delay, make = std::move(make)](std::stop_token stop) {
    if (!ui::SleepFor(stop, delay)) return;
    queue->Send(make(), stop);
  });
}

}  // namespace

std::string RewriteLocalURL(const std::string& value, const std::string& server_host) {
  if (value.find("://localhost") == std::string::npos &&
      value.find("://127.0.0.1") == std::string::npos) {
    return value;
  }
  const auto scheme_end = value.find("://");
  if (scheme_end == 0 || scheme_end == std::string::npos) return value;
  for (size_t i = 0; i < scheme_end; ++i) {
    const char c = value[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return value;
  }
  const size_t host_start = scheme_end + 3;
  // The authority ends at the first '/', '?' or '#', or at the end of the string.
  size_t host_end = value.find_first_of("/?#", host_start);
  if (host_end == std::string::npos) host_end = value.size();
  // Keep any user information in front of the host.
  const std::string authority = value.substr(host_start, host_end - host_start);
  // rfind keeps everything up to the last '@' as user information.
  const auto at = authority.rfind('@');
  const std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  return value.substr(0, host_start) + userinfo + server_host + value.substr(host_end);
}

core::UiMsg StartStream(const StartStreamArgs& args, const StreamDeps& deps) {
  // args.Status is dereferenced without a check, so it must point at a live status.
  core::SharedStatus& status = *args.Status;
  // 1-2. Identity and the start span.
  const std::string session_id =
      args.ResumeSessionID.empty() ? core::GenerateSessionID() : args.ResumeSessionID;
  // A start without a resume id gets a fresh session id, and the broadcast id defaults to the
  // session id.
  const std::string broadcast_id = args.BroadcastID.empty() ? session_id : args.BroadcastID;
  telemetry::Span span = telemetry::Tracer().StartSpan("quorlane.stream.start");
  span.SetAttribute("session.id", session_id);
  span.SetAttribute("broadcast.id", broadcast_id);
  span.SetAttribute("stream.resumed", !args.ResumeSessionID.empty());
  // Ends the span on every return path, including the error returns.
  struct EndSpan {
    telemetry::Span& span;
    ~EndSpan() { span.End(); }
  } end_span{span};

  // 3-5. Service host, shared status, stale registry entries.
  const std::string server_host = core::GetServerHost();
  span.SetAttribute("server.host", server_host);
  {
    std::lock_guard lock(status.Mu);
    status.ServerHost = server_host;
    status.BroadcastID = broadcast_id;
  }
  core::CleanStaleSessions();

  // 6. Leftovers of an earlier run with the same id.
  const std::string session = workspace::BroadcastSessionName(session_id);
  // Kills each session named "<session>-ttyd-..." from an earlier run and then the session itself;
  // if the tmux listing fails, only the first part is skipped.
  if (auto listed = workspace::TmuxOutput({"list-sessions", "-F", "#{session_name}"})) {
    for (const auto& line : Split(*listed, '\n')) {
      if (StartsWith(line, session + "-ttyd-")) (void)workspace::Tmux({"kill-session", "-t", line});
    }
  }
  (void)workspace::Tmux({"kill-session", "-t", session});

  // 7-8. The session with its info window.
  const std::string exe = ExecutablePath().value_or("quorlane");
  const std::string info_command =
      withTermProgram(ShellQuoteIfNeeded(exe) + " fkeybar --info --session-id " + ShellQuoteIfNeeded(session_id));
  // Without a dimension source the session is 200 columns by 50 rows.
  const auto [cols, rows] = deps.PaneDimensions ? deps.PaneDimensions() : std::pair{200, 50};
  const std::string cwd = WorkingDir();
  // The info window is the session's first window and stays after its program exits; failing to
  // create it ends the start.
  if (auto made = workspace::TmuxRun(workspace::KeepAfterExit(
          {"new-session", "-d", "-s", session, "-c", cwd, "-x", std::to_string(cols), "-y",
           std::to_string(rows), "-n", "info", "sh", "-c", info_command},
          session + ":info"));
      !made) {
    return streamError(span, Wrap("failed to create tmux session", made.error()));
  }

  // 9. Environment of the session, in a fixed order.
  setEnv(session, "QUORLANE_SESSION_ID", session_id);
  setEnv(session, "QUORLANE_BROADCAST_ID", broadcast_id);
  // Passes this span's trace context into the session, so processes started there can join the
  // trace.
  if (auto tp = telemetry::TraceparentFromContext(telemetry::Context::WithSpan(span)); !tp.empty()) {
    setEnv(session, "TRACEPARENT", tp);
  }
  for (const char* name : kOtelVariables) copyIfSet(session, name);
  {
    // Runs after the copy loop and overwrites its value: the stream id is appended in both the
    // session and this process. Example: "team=a" becomes "team=a,quorlane.stream_id=<id>"; when
    // unset, only the stream attribute is used.
    const std::string old_attrs = Getenv("OTEL_RESOURCE_ATTRIBUTES");
    const std::string stream_attr = "quorlane.stream_id=" + session_id;
    const std::string attrs = old_attrs.empty() ? stream_attr : old_attrs + "," + stream_attr;
    setEnv(session, "OTEL_RESOURCE_ATTRIBUTES", attrs);
    Setenv("OTEL_RESOURCE_ATTRIBUTES", attrs);
  }
  // Claude Code removes OTEL_* from its hooks' environment; they read these names instead.
  for (const auto& [name, value] : telemetry::HandOverEnvironment()) setEnv(session, name, value);
  copyIfSet(session, "QUORLANE_HOME");
  if (auto path = ExecutablePath()) setEnv(session, "QUORLANE_BIN", *path);
  copyIfSet(session, "TERM_PROGRAM");
  for (const char* name : kQuorlaneVariables) copyIfSet(session, name);
  for (const char* name : kJobVariables) copyIfSet(session, name);
  // The git token and directory are set whenever the git URL is set, even when they are empty
  // themselves.
  if (const std::string git_url = Getenv("STAGE_GIT_URL"); !git_url.empty()) {
    setEnv(session, "STAGE_GIT_URL", git_url);
    setEnv(session, "STAGE_GIT_TOKEN", Getenv("STAGE_GIT_TOKEN"));
    setEnv(session, "STAGE_DIR", Getenv("STAGE_DIR"));
  }

  // 10. Options of the session. Every window keeps its last screen when its program exits:
  // remain-on-exit goes with each window as it is made (KeepAfterExit), not here.
  const std::pair<const char*, std::string> options[] = {
      {"window-size", "largest"},
      {"status", "on"},
      {"status-style", "bg=default,fg=colour250"},
      {"status-interval", "5"},
      {"status-left", " #[fg=colour196,bold]●#[default,fg=colour208,bold] ORVANTA LIVE#[default,fg=colour250] "},
      {"status-left-length", "50"},
      {"status-right", fmt::format(" #[fg=colour208,bold]#({} viewers)#[default,fg=colour250] viewers  •  F10 stop  •  Ctrl-b d detach ",
                                   ShellQuoteIfNeeded(exe))},
      {"status-right-length", "80"},
      {"status-justify", "centre"},
  };
  // Applied in array order. tmux runs the status-right's #(...) command, this executable's viewers
  // subcommand, on each refresh, every 5 seconds here.
  for (const auto& [name, value] : options) {
    (void)workspace::Tmux({"set-option", "-t", session, name, value});
  }

  // 11-13. Help window, info in front, function keys.
  (void)workspace::Tmux(workspace::KeepAfterExit(
      {"new-window", "-t", session, "-n", "help", "sh", "-c",
       withTermProgram(ShellQuoteIfNeeded(exe) + " fkeybar --help-screen")},
      session + ":help"));
  (void)workspace::Tmux({"select-window", "-t", session + ":info"});
  // With no binder, the session gets no function-key bindings.
  if (deps.BindFKeys) deps.BindFKeys(session);

  // 14-15. Login check and token refresh.
  if (auto config = auth::FetchAuthConfig(server_host); config && config->AuthRequired) {
    // A login is checked only when the service's auth config requires one; if the config cannot be
    // fetched, the start goes on without the check.
    if (!auth::GetValidToken()) {
      return streamError(span, Error{"authentication required — run 'quorlane login' first"});
    }
  }
  // The refresh loop starts only when both the starter and a task owner exist, and its thread is
  // handed to Tasks.
  if (deps.StartTokenRefreshLoop && deps.Tasks) deps.Tasks->Adopt(deps.StartTokenRefreshLoop());

  // 16-17. The start event.
  Json event = Json::object();
  event["sessionId"] = session_id;
  event["broadcastId"] = broadcast_id;
  event["event"] = "start";
  {
    std::lock_guard lock(status.Mu);
    // The attributes are copied while the mutex is held.
    event["attributes"] = Json(status.Attrs);
  }
  // Without a valid, non-empty token the start event goes out with no user record.
  if (auto token = auth::GetValidToken(); token && !token->Token.empty()) {
    // The service identifies the user by the record; the long-lived refresh token stays here.
    Json user = Json::parse(DumpJson(token->Auth.ToJson()));
    user.erase("refresh_token");
    event["user"] = std::move(user);
  }
  std::string pin;
  std::optional<Json> env_reply;
  // A failed post is only logged. The broadcast still starts, but with no PIN, no environment from
  // the service and no MCP registration.
  auto reply = HttpPostJson(ServiceURL(server_host, "/api/lives/session-event"), DumpJson(event), {},
                            deps.ServiceTimeout);
  if (reply) {
    // A reply that is not a JSON object is treated like one with no pin and no env.
    if (auto body = ParseJson(reply->body); body && body->is_object()) {
      pin = JsonStr(*body, "pin");
      if (auto env = body->find("env"); env != body->end() && env->is_object()) env_reply = *env;
    }
  } else {
    core::Debugf("[stream] start event failed: {}", reply.error().message);
  }

  // 18. Environment handed out by the service.
  if (env_reply) {
    // Only string values are applied; each one goes into this process and into the session, and
    // also under its hand-over name when it has one.
    for (const auto& [name, raw] : env_reply->items()) {
      if (!raw.is_string()) continue;
      std::string value = raw.get<std::string>();
      const std::string own = Getenv(name.c_str());
      // A locally set exporter endpoint wins over the service's, and the local resource attributes
      // stay in front. Example: own "team=a" with service "env=x" gives "team=a,env=x".
      if (name == "OTEL_EXPORTER_OTLP_ENDPOINT" && !own.empty()) {
        core::Debugf("[stream] skipping {} override (runner proxy already set)", name);
        continue;
      }
      if (name == "OTEL_RESOURCE_ATTRIBUTES" && !own.empty()) value = own + "," + value;
      // A URL naming localhost is pointed at the service host before it is stored.
      value = RewriteLocalURL(value, server_host);
      Setenv(name, value);
      setEnv(session, name, value);
      if (const std::string alias = telemetry::HandOverName(name); !alias.empty()) {
        setEnv(session, alias, value);
      }
      core::Debugf("[stream] set env {}", name);
    }
  }

  // 19. Our MCP server, once per plug-in name, with the environment as received.
  if (reply) {
    // The plug-in names are copied under the mutex, so the injection runs without holding it.
    std::vector<std::string> plugins;
    {
      std::lock_guard lock(status.Mu);
      plugins = status.PluginNames;
    }
    // Stays nullopt when the reply had no env object, so the injection can tell "no environment"
    // from an empty one.
    std::optional<std::map<std::string, std::string>> env_map;
    if (env_reply) {
      env_map.emplace();
      for (const auto& [name, raw] : env_reply->items()) {
        if (raw.is_string()) (*env_map)[name] = raw.get<std::string>();
      }
    }
    for (const auto& name : plugins) (void)mcp::InjectPluginMCP(name, exe, env_map);
  }

  // 20. The viewer PIN.
  if (!pin.empty()) {
    core::Debugf("[stream] got PIN: {}", pin);
  } else {
    core::Debugf("[stream] warning: could not get PIN from server");
  }
  {
    std::lock_guard lock(status.Mu);
    // An empty PIN is stored too, which replaces any earlier one.
    status.PinCode = pin;
  }

  // 21-22. The main pane.
  auto pane = deps.SpawnPane(SpawnPaneArgs{session, session_id, "main", "Main", &status},
                             args.ClaudeResumeID);
  // The resume id goes only to the main pane, and a failed spawn ends the start.
  if (!pane) return streamError(span, Wrap("failed to spawn main pane", pane.error()));
  (void)workspace::Tmux({"select-window", "-t", session + ":info"});

  // 23-24. The session file.
  core::SessionFile file;
  file.SessionID = session_id;
  file.BroadcastID = broadcast_id;
  file.ServerHost = server_host;
  // The workspace recorded is the project root found from the working directory.
  file.Workspace = core::ProjectRoot(cwd);
  file.Owner = core::GetProjectOwner();
  file.Project = core::GetProjectName();
  file.StartedAt = static_cast<int64_t>(::time(nullptr));
  file.PID = static_cast<int>(::getpid());
  file.ClaudeSessionID = pane->ClaudeSessionID;
  // The pane list starts with the main pane alone; the state machine appends and removes later
  // panes.
  file.Panes = {{"main", pane->ClaudeSessionID, pane->TtydPID, pane->TtydStartTime}};
  (void)core::WriteSessionFile(file);

  // 25-26. The first metadata for viewers.
  if (args.ShareProjectInfo) {
    const std::string system_prompt = deps.ReadAppendSystemPrompt ? deps.ReadAppendSystemPrompt() : "";
    // The lambda copies the file and prompt, so the message can still be built after this function
    // has returned.
    sendLater(deps.Tasks, pane->MetaCh, deps.StreamInfoDelay, [file, system_prompt] {
      Json info = {{"type", "metadata"},        {"subtype", "stream_info"},
                   {"owner", file.Owner},       {"project", file.Project},
                   {"workspace", file.Workspace}, {"startedAt", file.StartedAt}};
      if (!system_prompt.empty()) info["systemPrompt"] = system_prompt;
      return DumpJson(info);
    });
  }
  sendLater(deps.Tasks, pane->MetaCh, deps.CapabilitiesDelay, [] {
    // keyboard is true when QUORLANE_KEYBOARD_PIN is non-empty, read when the message is sent.
    return DumpJson(Json{{"type", "metadata"},
                         {"subtype", "capabilities"},
                         {"keyboard", !Getenv("QUORLANE_KEYBOARD_PIN").empty()}});
  });

  // 27.
  core::StreamStartedMsg started;
  started.SessionID = session_id;
  started.BroadcastID = broadcast_id;
  started.URL = core::BuildViewerURL(server_host, broadcast_id);
  started.PID = pane->TtydPID;
  started.TtydPort = pane->TtydPort;
  started.MetaCh = pane->MetaCh;
  started.ClaudeSessionID = pane->ClaudeSessionID;
  started.PinCode = pin;
  // A shared copy of the pane, from which the state machine seeds its pane list and its start-time
  // check.
  started.MainPane = std::make_shared<core::PaneInfo>(*pane);
  return started;
}

}  // namespace quorlane::orchestrator
