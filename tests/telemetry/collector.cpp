/*
 * Runs a separate OTLP collector program as a test fixture, reads back over HTTP what it received,
 * and resets process-wide tracing state between tests. The constructor launches the child with a
 * port file in a temporary directory and blocks until the child writes its port there. Spans,
 * Requests and WaitForSpans then query the child's /spans and /requests JSON endpoints on that
 * port. CleanTracing blanks every tracing-related variable for its lifetime and resets the global
 * provider and propagator both on entry and on exit.
 */
#include "collector.hpp"

#include <stdexcept>

#include "platform/http_client.hpp"
#include "telemetry/sdk.hpp"

namespace quorlane::testing {

Collector::Collector(std::vector<std::string> options) {
  // The child writes its port into this file; the constructor polls until the file is no longer
  // empty.
  const std::string port_file = m_dir.file("port");
  ChildOptions child;
  child.argv = {QUORLANE_OTLP_COLLECTOR_BIN, "--port-file", port_file};
  child.argv.insert(child.argv.end(), options.begin(), options.end());
  // Stderr goes to a file so that a start failure can quote the child's output in the exception.
  child.stderr_path = m_dir.file("stderr");
  m_child = std::make_unique<ChildProcess>(child);
  if (!WaitUntil([&] { return !ReadWholeFile(port_file).empty(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("otlp collector did not start: " + ReadWholeFile(child.stderr_path));
  }
  // std::stoi throws if the file holds no leading number.
  m_port = std::stoi(ReadWholeFile(port_file));
}

Collector::~Collector() {
  // The destructor only runs after the constructor succeeded, so m_child is always set here.
  m_child->Stop();
}

namespace {
// Any failure (no response, a status other than 200, or an unparsable body) becomes an empty
// array, so callers see "nothing received" rather than an error.
Json getJson(const std::string& url) {
  auto response = HttpGet(url, "", std::chrono::seconds(5));
  if (!response || response->status != 200) return Json::array();
  auto parsed = ParseJson(response->body);
  return parsed ? *parsed : Json::array();
}
}  // namespace

Json Collector::Spans() const {
  return getJson(url() + "/spans");
}
Json Collector::Requests() const {
  return getJson(url() + "/requests");
}

// Refetches the whole span list on each poll; the result of WaitUntil is ignored, so after a
// timeout the caller gets fewer than count spans and has to check the size.
Json Collector::WaitForSpans(std::size_t count, std::chrono::milliseconds timeout) const {
  Json spans;
  WaitUntil(
      [&] {
        spans = Spans();
        return spans.size() >= count;
      },
      timeout);
  return spans;
}

namespace {
const char* const kVariables[] = {
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
    "OTEL_EXPORTER_OTLP_INSECURE",
    "OTEL_EXPORTER_OTLP_TRACES_INSECURE",
    "OTEL_EXPORTER_OTLP_PROTOCOL",
    "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
    "OTEL_EXPORTER_OTLP_TIMEOUT",
    "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
    "OTEL_SERVICE_NAME",
    "OTEL_RESOURCE_ATTRIBUTES",
    "OTEL_BSP_SCHEDULE_DELAY",
    "OTEL_BSP_MAX_QUEUE_SIZE",
    "OTEL_BSP_MAX_EXPORT_BATCH_SIZE",
    "OTEL_BSP_EXPORT_TIMEOUT",
    "OTEL_TRACES_SAMPLER",
    "OTEL_TRACES_SAMPLER_ARG",
    "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT",
    "OTEL_ATTRIBUTE_COUNT_LIMIT",
    "OTEL_SPAN_EVENT_COUNT_LIMIT",
    "OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT",
    "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT",
    "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT",
    "OTEL_EXPORTER_OTLP_COMPRESSION",
    "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
    "TRACEPARENT",
};

void resetGlobals() {
  telemetry::InstallProvider(nullptr);
  telemetry::InstallPropagator(false);
}
}  // namespace

CleanTracing::CleanTracing() {
  // Each ScopedEnv is kept in m_env so that the earlier values come back when the object goes.
  for (const char* name : kVariables) m_env.push_back(std::make_unique<ScopedEnv>(name, ""));
  resetGlobals();
}

CleanTracing::~CleanTracing() {
  // The destructor body runs before m_env is destroyed, so the globals are reset while the
  // variables are still blanked.
  resetGlobals();
}

// Linear scan returning the first match; a record without a name compares as the empty string, and
// JSON null is returned when nothing matches.
Json FindSpan(const Json& spans, const std::string& name) {
  for (const auto& span : spans) {
    if (span.value("name", "") == name) return span;
  }
  return nullptr;
}

}  // namespace quorlane::testing
