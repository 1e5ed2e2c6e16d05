#pragma once
// Tracing for the whole program: one tracer ("quorlane-cli"), spans exported over OTLP/HTTP
// when the environment names a collector, and trace context carried between processes in
// TRACEPARENT. Until InitOTEL or ConfigureOTEL installs a provider every call here is a
// no-op that costs a branch: no thread, no allocation per span.
//
//   auto span = telemetry::Tracer().StartSpan("quorlane.hook",
//                                              telemetry::ContextFromTraceparent(tp));
//   span.SetAttribute("hook.type", word);
//   ...
//   span.End();  // also happens when the last handle goes away

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace quorlane::telemetry {

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<std::string, bool, std::int64_t, std::vector<std::string>>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// The identity of a span as it travels between processes.
struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;     // came from another process
  bool IsValid() const;
  bool IsSampled() const { return (flags & 1) != 0; }
};

struct SpanState;  // defined by the SDK

// A handle to a span; copies refer to the same span. A default-constructed handle, and every
// span opened while tracing is off, ignores all calls. The span ends at End() or, at the
// latest, when the last handle is destroyed. Safe to use from any thread.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanState> state) : m_state(std::move(state)) {}

  // True when what is set on the span will be exported.
  bool IsRecording() const;
  SpanContext GetSpanContext() const;

  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, const char* value) {
    SetAttribute(key, std::string_view(value));
  }
  void SetAttribute(std::string_view key, const std::string& value) {
    SetAttribute(key, std::string_view(value));
  }
  void SetAttribute(std::string_view key, bool value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void SetAttribute(std::string_view key, T value) {
    setInt(key, static_cast<std::int64_t>(value));
  }
  void SetAttribute(std::string_view key, std::vector<std::string> value);

  // A milestone inside the span, named in lower_snake words ("vote_resolved").
  void AddEvent(std::string_view name, Attributes attributes = {});
  // An "exception" event carrying the message; the status is left to SetStatus.
  void RecordError(std::string_view message);
  // Ok wins over Error and Error over Unset; the description is kept only for Error.
  void SetStatus(StatusCode code, std::string_view description = {});
  // Idempotent: only the first call counts.
  void End();

  explicit operator bool() const { return m_state != nullptr; }
  const std::shared_ptr<SpanState>& state() const { return m_state; }

 private:
  void setInt(std::string_view key, std::int64_t value);
  std::shared_ptr<SpanState> m_state;
};

// What a new span takes as its parent: a live span of this process or a remote span
// context read from TRACEPARENT. An empty Context starts a new trace.
class Context {
 public:
  Context() = default;
  static Context WithSpan(Span span);
  static Context WithRemote(const SpanContext& remote);

  Span GetSpan() const { return m_span; }
  // The span's context, the remote context, or an invalid one.
  SpanContext GetSpanContext() const;
  bool HasParent() const { return GetSpanContext().IsValid(); }

 private:
  Span m_span;
  SpanContext m_remote;
};

class Provider;

// The program's tracer, bound to the provider installed when it was taken.
class SpanTracer {
 public:
  SpanTracer() = default;
  explicit SpanTracer(std::shared_ptr<Provider> provider) : m_provider(std::move(provider)) {}
  Span StartSpan(std::string_view name, const Context& parent = {},
                 SpanKind kind = SpanKind::kInternal, Attributes attributes = {}) const;

 private:
  std::shared_ptr<Provider> m_provider;
};

inline constexpr const char* kTracerName = "quorlane-cli";
inline constexpr const char* kDefaultServiceName = "quorlane-cli";
inline constexpr const char* kSchemaURL = "https://opentelemetry.io/schemas/1.26.0";

// The tracer named "quorlane-cli" from the current process-wide provider. Take it each time a
// span is opened, so a provider installed by reconfiguration reaches later spans.
SpanTracer Tracer();

// Flushes and stops one provider within 5 seconds, ignoring errors. Calling it again, or
// calling an empty one, is harmless.
using ShutdownFunc = std::function<void()>;

// Start-up set-up: tracing is on only when OTEL_EXPORTER_OTLP_ENDPOINT is non-empty. Always
// returns a callable shutdown (a no-op when tracing is off or set-up failed); the error is
// "otel exporter: ..." or "otel resource: ...".
std::pair<ShutdownFunc, Status> InitOTEL();
// The same with another limit for the shutdown's flush than 5 seconds.
std::pair<ShutdownFunc, Status> InitOTEL(std::chrono::milliseconds shutdown_limit);

// Replaces the set-up of a running process: calls old_shutdown, then exports to endpoint
// (host:port, path /v1/traces) with plain HTTP when insecure. An empty endpoint leaves
// tracing stopped and returns no shutdown. Writes
// "[otel] Reconfigured: endpoint=... insecure=... service=..." to standard error.
Result<ShutdownFunc> ConfigureOTEL(const ShutdownFunc& old_shutdown, const std::string& endpoint,
                                   bool insecure, const std::string& service_name);

// The traceparent value of the span in the context, or "" when there is none or tracing was
// never set up.
std::string TraceparentFromContext(const Context& context);

// A context whose parent is the remote span named by the value; "" or a malformed value (or
// tracing never set up) gives an empty context.
Context ContextFromTraceparent(std::string_view traceparent);

// W3C traceparent text of version 00 and its strict parser.
std::string FormatTraceparent(const SpanContext& context);
Result<SpanContext> ParseTraceparent(std::string_view value);

// The Claude Code plug-in directory "claude-plugin" beside the (link-resolved) executable,
// or "" when it is not a directory.
std::string PluginDir();

}  // namespace quorlane::telemetry
