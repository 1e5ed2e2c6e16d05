/*
 * Encodes spans as an OTLP trace export request, in protobuf or JSON, and decodes the collector's
 * reply. Both encoders nest the spans under one resource with one scope named kTracerName and
 * share ExportedFlags. Each protobuf message is built in its own PbWriter, and its finished bytes
 * become a length-delimited field of the enclosing one, so inner messages are always written
 * first. The decoders fill an ExportReply from either form.
 */
#include "telemetry/otlp_encode.hpp"

#include "platform/json.hpp"
#include "telemetry/protobuf_wire.hpp"

namespace quorlane::telemetry {
namespace {

// In the OTLP span flags the low 8 bits are the W3C trace flags; these two bits say whether the
// parent's remoteness is known and whether it is remote.
constexpr std::uint32_t kFlagHasIsRemote = 0x100;
constexpr std::uint32_t kFlagIsRemote = 0x200;

// AnyValue field numbers: string 1, bool 2, int 3, array 5; any other alternative yields an empty
// AnyValue.
std::string anyValuePb(const AttributeValue& value) {
  PbWriter w;
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.bytes(1, *s);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.key(2, kVarint);
    w.varint(*b ? 1 : 0);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    w.key(3, kVarint);
    // A negative value therefore takes ten varint bytes, as the protobuf int64 encoding does.
    w.varint(static_cast<std::uint64_t>(*i));  // two's complement, not zigzag
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    PbWriter array;
    for (const auto& item : *list) {
      PbWriter any;
      any.bytes(1, item);
      // The array is an ArrayValue whose repeated field 1 holds one string AnyValue per item.
      array.bytes(1, any.take());
    }
    w.bytes(5, array.take());
  }
  return w.take();
}

void attributesPb(PbWriter& w, std::uint32_t field, const Attributes& attributes) {
  for (const auto& [key, value] : attributes) {
    PbWriter kv;
    // Each attribute is a KeyValue message (key 1, value 2), repeated under the caller's field
    // number.
    kv.bytes(1, key);
    kv.bytes(2, anyValuePb(value));
    w.bytes(field, kv.take());
  }
}

std::string spanPb(const SpanData& span) {
  PbWriter w;
  w.bytes(1, span.context.trace_id);
  w.bytes(2, span.context.span_id);
  // An all-zero parent id marks a root span, so field 4 is left out.
  const bool has_parent = span.parent_span_id != std::array<std::uint8_t, 8>{};
  if (has_parent) w.bytes(4, span.parent_span_id);
  w.bytes(5, span.name);
  w.uint(6, static_cast<std::uint64_t>(span.kind));
  // Timestamps are fixed64 nanoseconds, as the Span message defines them.
  w.fixed64(7, span.start_unix_nano);
  w.fixed64(8, span.end_unix_nano);
  attributesPb(w, 9, span.attributes);
  w.uint(10, span.dropped_attributes);
  for (const auto& event : span.events) {
    PbWriter e;
    e.fixed64(1, event.time_unix_nano);
    e.bytes(2, event.name);
    attributesPb(e, 3, event.attributes);
    e.uint(4, event.dropped_attributes);
    w.bytes(11, e.take());
  }
  w.uint(12, span.dropped_events);
  // The Status message (message 2, code 3) is written only for a set status; an unset one is left
  // absent.
  if (span.status != StatusCode::kUnset) {
    PbWriter status;
    if (!span.status_message.empty()) status.bytes(2, span.status_message);
    status.uint(3, static_cast<std::uint64_t>(span.status));
    w.bytes(15, status.take());
  }
  // Field 16 takes the 32-bit flags from ExportedFlags.
  w.fixed32(16, ExportedFlags(span));
  return w.take();
}

// --- JSON ---------------------------------------------------------------------------------

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // High nibble first, so the byte 0xA5 becomes "a5".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

OrderedJson anyValueJson(const AttributeValue& value) {
  OrderedJson out = OrderedJson::object();
  if (const auto* s = std::get_if<std::string>(&value)) {
    out["stringValue"] = *s;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out["boolValue"] = *b;
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // 64-bit integers are JSON strings, following the proto3 JSON mapping.
    out["intValue"] = std::to_string(*i);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    OrderedJson values = OrderedJson::array();
    for (const auto& item : *list) values.push_back({{"stringValue", item}});
    out["arrayValue"] = {{"values", std::move(values)}};
  }
  return out;
}

OrderedJson attributesJson(const Attributes& attributes) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [key, value] : attributes) {
    OrderedJson kv = OrderedJson::object();
    kv["key"] = key;
    kv["value"] = anyValueJson(value);
    out.push_back(std::move(kv));
  }
  return out;
}

OrderedJson spanJson(const SpanData& span) {
  OrderedJson out = OrderedJson::object();
  // Ids are lower-case hex in OTLP JSON, not the base64 that generic proto3 JSON would use.
  out["traceId"] = hex(span.context.trace_id);
  out["spanId"] = hex(span.context.span_id);
  if (span.parent_span_id != std::array<std::uint8_t, 8>{}) {
    out["parentSpanId"] = hex(span.parent_span_id);
  }
  out["flags"] = ExportedFlags(span);
  out["name"] = span.name;
  out["kind"] = static_cast<int>(span.kind);
  // Nanosecond timestamps are decimal strings, like every 64-bit value here.
  out["startTimeUnixNano"] = std::to_string(span.start_unix_nano);
  out["endTimeUnixNano"] = std::to_string(span.end_unix_nano);
  out["attributes"] = attributesJson(span.attributes);
  // Dropped counts appear only when non-zero, while attributes and events are always written, even
  // as empty arrays.
  if (span.dropped_attributes) out["droppedAttributesCount"] = span.dropped_attributes;
  OrderedJson events = OrderedJson::array();
  for (const auto& event : span.events) {
    OrderedJson e = OrderedJson::object();
    e["timeUnixNano"] = std::to_string(event.time_unix_nano);
    e["name"] = event.name;
    e["attributes"] = attributesJson(event.attributes);
    if (event.dropped_attributes) e["droppedAttributesCount"] = event.dropped_attributes;
    events.push_back(std::move(e));
  }
  out["events"] = std::move(events);
  if (span.dropped_events) out["droppedEventsCount"] = span.dropped_events;
  // Unlike the protobuf form, a status object is written even for an unset status.
  OrderedJson status = OrderedJson::object();
  if (!span.status_message.empty()) status["message"] = span.status_message;
  status["code"] = static_cast<int>(span.status);
  out["status"] = std::move(status);
  return out;
}

}  // namespace

std::uint32_t ExportedFlags(const SpanData& span) {
  // A span with flags 0x01 and a remote parent yields 0x301.
  return (span.context.flags & 0xFFu) | kFlagHasIsRemote | (span.parent_remote ? kFlagIsRemote : 0);
}

std::string EncodeTracesProtobuf(const std::vector<SpanData>& spans, const Resource& resource) {
  PbWriter res;
  // Resource attributes go under Resource field 1, and the scope name under InstrumentationScope
  // field 1.
  attributesPb(res, 1, resource.attributes);
  PbWriter scope;
  scope.bytes(1, kTracerName);
  PbWriter scope_spans;
  scope_spans.bytes(1, scope.take());
  // ScopeSpans holds the scope in field 1 and every span in repeated field 2.
  for (const auto& span : spans) scope_spans.bytes(2, spanPb(span));
  PbWriter resource_spans;
  resource_spans.bytes(1, res.take());
  resource_spans.bytes(2, scope_spans.take());
  // ResourceSpans: resource 1, scope spans 2, and schema URL 3 only when one is set.
  if (!resource.schema_url.empty()) resource_spans.bytes(3, resource.schema_url);
  PbWriter request;
  // The request's repeated field 1 holds the single ResourceSpans.
  request.bytes(1, resource_spans.take());
  return request.take();
}

std::string EncodeTracesJson(const std::vector<SpanData>& spans, const Resource& resource) {
  OrderedJson span_list = OrderedJson::array();
  for (const auto& span : spans) span_list.push_back(spanJson(span));
  OrderedJson scope_spans = OrderedJson::object();
  scope_spans["scope"] = {{"name", kTracerName}};
  scope_spans["spans"] = std::move(span_list);
  OrderedJson resource_spans = OrderedJson::object();
  resource_spans["resource"] = {{"attributes", attributesJson(resource.attributes)}};
  if (!resource.schema_url.empty()) resource_spans["schemaUrl"] = resource.schema_url;
  resource_spans["scopeSpans"] = OrderedJson::array({std::move(scope_spans)});
  OrderedJson request = OrderedJson::object();
  request["resourceSpans"] = OrderedJson::array({std::move(resource_spans)});
  return DumpJson(request);
}

Result<ExportReply> DecodeReplyProtobuf(std::string_view body, bool error_status) {
  ExportReply reply;
  // An error reply is a google.rpc.Status (code 1, message 2); a success may carry
  // partial_success 1 { rejected_spans 1, error_message 2 }.
  auto readPartial = [&](std::uint32_t n, std::uint32_t w, std::uint64_t v, std::string_view p) {
    // Other fields are skipped, and the lambda always returns true, so only malformed wire data
    // fails the nested parse.
    if (n == 1 && w == kVarint) reply.rejected_spans = static_cast<std::int64_t>(v);
    if (n == 2 && w == kLength) reply.message = std::string(p);
    return true;
  };
  const bool ok =
      ForEachField(body, [&](std::uint32_t n, std::uint32_t w, std::uint64_t, std::string_view p) {
        if (error_status) {
          // Only the Status message text is read; its code and details are ignored.
          if (n == 2 && w == kLength) reply.message = std::string(p);
          return true;
        }
        // Fields other than a length-delimited field 1 are skipped; field 1 is parsed as
        // partial_success.
        return n != 1 || w != kLength || ForEachField(p, readPartial);
      });
  if (!ok) return Fail("malformed protobuf reply");
  return reply;
}

Result<ExportReply> DecodeReplyJson(std::string_view body) {
  ExportReply reply;
  // An empty body is a success without partial-success details.
  if (body.empty()) return reply;
  auto parsed = ParseJson(body);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_object()) return Fail("reply is not a JSON object");
  reply.message = JsonStr(*parsed, "message");
  auto it = parsed->find("partialSuccess");
  if (it != parsed->end() && it->is_object()) {
    // A partialSuccess object replaces the top-level message with its errorMessage.
    reply.message = JsonStr(*it, "errorMessage");
    const auto rejected = it->find("rejectedSpans");
    if (rejected != it->end()) {
      if (rejected->is_number_integer()) {
        reply.rejected_spans = rejected->get<std::int64_t>();
      } else if (rejected->is_string()) {
        // proto3 JSON may send the int64 count as a string; strtoll turns a non-numeric string
        // into 0.
        reply.rejected_spans = std::strtoll(rejected->get<std::string>().c_str(), nullptr, 10);
      }
    }
  }
  return reply;
}

}  // namespace quorlane::telemetry
