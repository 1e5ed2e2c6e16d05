/*
 * Publishes a permission request as a metadata record, then polls the service's vote endpoint
 * until an answer arrives or the vote window closes. handlePermissionInput drives the whole flow:
 * it names the request with PermissionQuestion, posts the record, then calls pollVote once per
 * poll interval. The request span lives for the whole wait, while each poll gets a span of its
 * own. A resolved "deny", in any letter case, gives exit status 1 with PermissionDenyOutput. Any
 * other answer, a timeout, unreadable input or a question tool gives the empty outcome.
 */
#include "hooks/permission.hpp"

#include <strings.h>

#include <chrono>
#include <thread>

#include "auth/token_store.hpp"
#include "core/debug.hpp"
#include "hooks/metadata.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::hooks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDenyMessage = "Team voted to deny this operation.";

// Wall-clock milliseconds since the Unix epoch, used only to make synthetic tool-use ids distinct;
// elapsed times use the steady clock instead.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Elapsed milliseconds on the steady clock, so a change of the wall clock cannot distort the
// reported poll times.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool isQuestionTool(const std::string& tool_name) {
  // Exact, case-sensitive match on the two tools that handlePermissionInput lets through without a
  // vote.
  return tool_name == "AskUserQuestion" || tool_name == "AskFollowupQuestion";
}

bool isDeny(const std::string& answer) {
  // Case-insensitive and exact: "Deny" and "DENY" count, but "denied" and " deny" do not, because
  // the length must be exactly 4.
  return answer.size() == 4 && ::strncasecmp(answer.c_str(), "deny", 4) == 0;
}

std::string voteURL(const core::SessionFile& session, const std::string& tool_use_id) {
  // Both query values are URL-encoded, so an id holding & or = cannot add parameters of its own.
  return ServiceURL(session.ServerHost,
                    "/api/lives/question-vote?sessionId=" + UrlEncode(session.SessionID) +
                        "&toolUseId=" + UrlEncode(tool_use_id));
}

// One poll of the vote, traced as a root span of its own. Returns the answer once resolved.
std::optional<std::string> pollVote(const core::SessionFile& session, const std::string& url,
                                    const std::string& tool_use_id, int attempt,
                                    int64_t elapsed_ms) {
  auto span = telemetry::Tracer().StartSpan("quorlane.permission_request.poll");
  span.SetAttribute("session.id", session.SessionID);
  span.SetAttribute("tool.use_id", tool_use_id);
  span.SetAttribute("poll.attempt", attempt);
  span.SetAttribute("poll.elapsed_ms", elapsed_ms);

  HttpRequest request;
  request.url = url;
  // The bearer header is sent only when a non-empty token is available; otherwise the poll goes
  // out without one.
  if (auto token = auth::GetValidToken(); token && !token->Token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + token->Token);
  }
  auto response = HttpDo(request);
  // A transport failure counts as an open vote, so the caller keeps polling until the deadline.
  if (!response) {
    span.RecordError(response.error().message);
    span.SetAttribute("poll.error", response.error().message);
    span.End();
    core::DebugLog("[permission-request] poll #{} http error: {}", attempt,
                   response.error().message);
    return std::nullopt;
  }
  // The status is not looked at: a reply without an answer is an open vote, whatever its code.
  auto reply = ParseVoteReply(response->body);
  span.SetAttribute("poll.http_status", response->status);
  // A body that is not a vote reply is also treated as still open, never as a denial.
  if (!reply) {
    span.RecordError(reply.error().message);
    span.SetAttribute("poll.decode_error", reply.error().message);
    span.End();
    core::DebugLog("[permission-request] poll #{} decode error (status={}): {}", attempt,
                   response->status, reply.error().message);
    return std::nullopt;
  }
  const std::optional<std::string>& answer = *reply;
  span.SetAttribute("poll.resolved", answer.has_value());
  if (answer) span.SetAttribute("poll.answer", *answer);
  span.End();
  core::DebugLog("[permission-request] poll #{} status={} resolved={} answer={} elapsed={}ms",
                 attempt, response->status, answer.has_value(), answer ? *answer : "<nil>",
                 elapsed_ms);
  // nullopt here means the service reports the vote as still open.
  return answer;
}

}  // namespace

// Keys are tried in order, so an input with both file_path and command shows the path. For
// example, "Edit" with {"file_path":"a.txt"} gives "Edit(a.txt)". A non-object input, or one whose
// keys are all missing or empty, gives the bare name.
std::string PermissionQuestion(const std::string& tool_name, const Json& tool_input) {
  if (tool_input.is_object()) {
    for (const char* key : {"file_path", "path", "command"}) {
      std::string value = JsonStr(tool_input, key);
      if (!value.empty()) return tool_name + "(" + value + ")";
    }
  }
  return tool_name;
}

Result<std::optional<std::string>> ParseVoteReply(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return tl::unexpected(parsed.error());
  // A JSON null body, a missing resolvedAnswer and a null one all mean an open vote. Only a string
  // resolves the vote, so {"resolvedAnswer":""} resolves with the empty string, which isDeny does
  // not treat as a denial.
  if (parsed->is_null()) return std::optional<std::string>();
  if (!parsed->is_object()) {
    return Fail("vote reply is " + std::string(parsed->type_name()) + ", not an object");
  }
  auto it = parsed->find("resolvedAnswer");
  if (it == parsed->end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return Fail("vote reply: resolvedAnswer is " + std::string(it->type_name()) + ", not a string");
  }
  return std::optional<std::string>(it->get<std::string>());
}

std::string PermissionDenyOutput() {
  // Claude Code decides a permission request only from "hookSpecificOutput"; a top-level
  // decision or exit status 2 would let the denied tool run.
  return DumpJson(Json{{"hookSpecificOutput",
                        {{"hookEventName", "PermissionRequest"},
                         {"decision", {{"behavior", "deny"}, {"message", kDenyMessage}}}}}});
}

HookOutcome handlePermissionInput(const HookInput& in, const PermissionOptions& options) {
  std::string tool_name, input_tool_use_id;
  // When readFields rejects the fields, nothing is published and the empty outcome leaves the
  // decision to Claude Code.
  if (!readFields(in.input, {{"tool_name", &tool_name}, {"tool_use_id", &input_tool_use_id}})) {
    core::DebugLog("[permission-request] json unmarshal error: {}", "a field is not a string");
    return {};
  }
  Json tool_input = in.input.value("tool_input", Json(nullptr));
  std::string question = PermissionQuestion(tool_name, tool_input);
  core::DebugLog("[permission-request] toolName={} toolUseId={} sessionId={} question={}",
                 tool_name, input_tool_use_id, in.session.SessionID, question);
  if (isQuestionTool(tool_name)) return {};  // questions reach viewers another way

  // Without a tool_use_id the vote still needs a key, so one such as "perm-abc-123" is made from
  // the session id and the current milliseconds and flagged on the span.
  const bool synthetic = input_tool_use_id.empty();
  const std::string tool_use_id =
      synthetic ? fmt::format("perm-{}-{}", in.session.SessionID, nowMillis()) : input_tool_use_id;
  // t0 is taken before publishing, so the reported elapsed times include the metadata post.
  const auto t0 = Clock::now();

  // The request span joins the caller's trace when TRACEPARENT is set.
  auto span = telemetry::Tracer().StartSpan(
      "quorlane.permission_request", telemetry::ContextFromTraceparent(Getenv("TRACEPARENT")));
  span.SetAttribute("session.id", in.session.SessionID);
  span.SetAttribute("tool.name", tool_name);
  span.SetAttribute("tool.use_id", tool_use_id);
  span.SetAttribute("question", question);
  span.SetAttribute("synthetic_id", synthetic);

  Json record = NewMetadata(in.session, "permission_request", NowSeconds());
  record["toolName"] = tool_name;
  record["toolInput"] = tool_input;
  record["toolUseId"] = tool_use_id;
  record["question"] = question;
  // Suggestions are copied as given, whatever their JSON type, and only when the key is present.
  if (auto it = in.input.find("permission_suggestions"); it != in.input.end()) {
    record["permissionSuggestions"] = *it;
  }
  PostMetadataRecord(in.session, record);
  span.AddEvent("metadata_posted", {{"tool.use_id", tool_use_id}});
  core::DebugLog("[permission-request] metadata posted toolUseId={} syntheticId={}", tool_use_id,
                 synthetic);

  const std::string url = voteURL(in.session, tool_use_id);
  core::DebugLog("[permission-request] polling voteURL={}", url);
  // The window starts after the record is posted, so a slow post does not shorten it. The deadline
  // check comes before the sleep. With the defaults of 31 s and 2 s and instant polls, there are
  // up to 16 polls, and the last lands at about 32 s, past the deadline.
  const auto deadline = Clock::now() + options.vote_window;
  int attempt = 0;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(options.poll_interval);
    ++attempt;
    auto answer = pollVote(in.session, url, tool_use_id, attempt, millisSince(t0));
    // An open vote or a failed poll just waits for the next round.
    if (!answer) continue;
    span.SetAttribute("decision", *answer);
    span.SetAttribute("decision.source", "team_vote");
    span.SetAttribute("poll.final_attempt", attempt);
    span.SetAttribute("poll.total_elapsed_ms", millisSince(t0));
    span.AddEvent("vote_resolved", {{"answer", *answer}});
    core::DebugLog("[permission-request] resolved toolUseId={} answer={} attempt={}", tool_use_id,
                   *answer, attempt);
    // Any answer other than deny ends the wait at once with the empty outcome.
    if (!isDeny(*answer)) return {};
    span.SetStatus(telemetry::StatusCode::kError, "permission denied by team");
    span.End();
    // Status 1 with the deny JSON on standard output; standard error stays empty.
    return {1, PermissionDenyOutput(), {}};
  }
  // A timeout is recorded as allow, but the empty outcome only defers to Claude Code's own
  // handling.
  span.SetAttribute("decision", "allow");
  span.SetAttribute("decision.source", "timeout");
  span.SetAttribute("poll.total_attempts", attempt);
  span.SetAttribute("poll.total_elapsed_ms", millisSince(t0));
  span.AddEvent("permission_timed_out");
  core::DebugLog(
      "[permission-request] vote timed out after {} polls, allowing by default toolUseId={}",
      attempt, tool_use_id);
  return {};
}

HookOutcome handleHookPermissionRequest() {
  auto in = hookReadStdinAndFindSession();
  // When hookReadStdinAndFindSession yields nothing, the hook does nothing and returns the empty
  // outcome.
  return in ? handlePermissionInput(*in) : HookOutcome{};
}

}  // namespace quorlane::hooks
