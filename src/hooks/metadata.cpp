/*
 * Builds the shared envelope of a metadata record and sends a serialized record to the service in
 * one POST traced under its own span. Handlers call NewMetadata, add their subtype's members, then
 * call PostMetadataRecord, which serializes the record and hands it to HookPostMetadata. No
 * outcome of the request is reported back to the handler.
 */
#include "hooks/metadata.hpp"

#include <chrono>

#include "auth/token_store.hpp"
#include "core/debug.hpp"
#include "platform/http_client.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::hooks {

Json NewMetadata(const core::SessionFile& session, const std::string& subtype, int64_t timestamp) {
  return Json{{"sessionId", session.SessionID},
              {"type", "metadata"},
              {"subtype", subtype},
              {"timestamp", timestamp}};
}

// Read from the system clock, so it follows changes to the wall clock; the cast truncates toward
// zero, so 12.9 seconds past a second boundary counts as 12.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void HookPostMetadata(const core::SessionFile& session, const std::string& payload) {
  // A root span: the post is traced on its own, not under the hook's trace.
  auto span = telemetry::Tracer().StartSpan("quorlane.hook.metadata_post");
  span.SetAttribute("session.id", session.SessionID);
  span.SetAttribute("server.host", session.ServerHost);
  const std::string url = ServiceURL(session.ServerHost, "/api/lives/metadata");
  span.SetAttribute("http.url", url);
  core::DebugLog("hookPostMetadata: POST {} (payload {} bytes)", url, payload.size());

  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = payload;
  request.headers.emplace_back("Content-Type", "application/json");
  // Without a usable login the record goes out unauthenticated; the service decides.
  if (auto token = auth::GetValidToken(); token && !token->Token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + token->Token);
  }

  auto response = HttpDo(request);
  // On a transport failure the span is marked and ended here, before the early return, so it is
  // not left open.
  if (!response) {
    span.RecordError(response.error().message);
    span.SetStatus(telemetry::StatusCode::kError, "request failed");
    core::DebugLog("hookPostMetadata: error: {}", response.error().message);
    span.End();
    return;
  }
  span.SetAttribute("http.status_code", response->status);
  // Only exactly 200 counts as success; any other status, other 2xx codes included, marks the span
  // as an error and logs the response body.
  if (response->status == 200) {
    core::DebugLog("hookPostMetadata: success (200)");
  } else {
    span.SetStatus(telemetry::StatusCode::kError, fmt::format("HTTP {}", response->status));
    core::DebugLog("hookPostMetadata: non-200 status={} body={}", response->status, response->body);
  }
  span.End();
}

void PostMetadataRecord(const core::SessionFile& session, const Json& record) {
  HookPostMetadata(session, DumpJson(record));
}

}  // namespace quorlane::hooks
