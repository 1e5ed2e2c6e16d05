/*
 * Decodes OTLP trace export requests, protobuf or JSON, into an array of flat per-span records
 * with resource, schema URL and scope copied into each. The protobuf path nests calls to walk,
 * which wraps telemetry::ForEachField with a callback returning error text or an empty string to
 * go on: request, ResourceSpans, ScopeSpans, Span, then Event, KeyValue and AnyValue. Each failing
 * level prefixes its message name, so errors read as a path. The JSON path reads fields through
 * defaults and turns exceptions from the JSON library into failures.
 */
#include "support/otlp_collector/otlp_decode.hpp"

#include <bit>
#include <functional>

#include "telemetry/protobuf_wire.hpp"

namespace quorlane::testing {
namespace {

// Two lowercase hex digits per byte: 0xAB gives "ab", so a 16-byte trace id becomes 32 characters
// and an 8-byte span id 16, the lengths the JSON path checks.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// Walks the fields of one message; fn(number, wire, scalar, payload) returns an error text
// or "" to go on.
using FieldFn =
    std::function<std::string(std::uint32_t, std::uint32_t, std::uint64_t, std::string_view)>;
// When the callback stops the walk its text is the error; when ForEachField fails with no callback
// error the bytes did not parse, hence "malformed". Example: a bad wire type in a span attribute
// surfaces as "ExportTraceServiceRequest: ResourceSpans: ScopeSpans: Span: KeyValue: wire".
Status walk(std::string_view data, const char* what, const FieldFn& fn) {
  std::string problem;
  const bool ok = telemetry::ForEachField(
      data, [&](std::uint32_t n, std::uint32_t w, std::uint64_t v, std::string_view p) {
        problem = fn(n, w, v, p);
        return problem.empty();
      });
  if (ok) return Ok();
  if (problem.empty()) return Fail(std::string("malformed ") + what);
  return Fail(std::string(what) + ": " + problem);
}

// Returns early from a Result-returning function with the failure of a Status expression.
#define QL_TRY(expr)                                      \
  do {                                                    \
    auto status_ = (expr);                                \
    if (!status_) return tl::unexpected(status_.error()); \
  } while (0)

// Later scalar fields overwrite earlier ones, but once any array_value is seen the result is the
// array even if scalars follow. Several array_value fields append into one array, and nested
// arrays recurse.
Result<Json> anyValue(std::string_view data) {
  Json value;  // null when the oneof is empty
  Json array = Json::array();
  bool is_array = false;
  std::string nested_error;
  QL_TRY(walk(data, "AnyValue", [&](auto n, auto w, auto v, auto p) -> std::string {
    switch (n) {
      case 1:
        if (w != telemetry::kLength) return "string_value wire";
        value = std::string(p);
        return "";
      case 2:
        if (w != telemetry::kVarint) return "bool_value wire";
        value = v != 0;
        return "";
      case 3:
        if (w != telemetry::kVarint) return "int_value wire";
        value = static_cast<std::int64_t>(v);
        return "";
      case 4:
        if (w != telemetry::kFixed64) return "double_value wire";
        // The fixed64 bits are reinterpreted as an IEEE double, not converted numerically.
        value = std::bit_cast<double>(v);
        return "";
      case 5: {
        if (w != telemetry::kLength) return "array_value wire";
        is_array = true;
        auto status = walk(p, "ArrayValue", [&](auto n2, auto w2, auto, auto p2) -> std::string {
          if (n2 != 1 || w2 != telemetry::kLength) return "values field";
          auto item = anyValue(p2);
          if (!item) return item.error().message;
          array.push_back(*item);
          return "";
        });
        return status ? "" : status.error().message;
      }
      default:
        return "unexpected field " + std::to_string(n);
    }
  }));
  if (is_array) return array;
  return value;
}

// Fields other than 1 and 2 are skipped but must still be length-delimited. A missing value stores
// null, an empty or missing key fails, and a repeated key keeps the last value.
Status keyValue(std::string_view data, Json& into) {
  std::string key;
  Json value;
  QL_TRY(walk(data, "KeyValue", [&](auto n, auto w, auto, auto p) -> std::string {
    if (w != telemetry::kLength) return "wire";
    if (n == 1) key = std::string(p);
    if (n == 2) {
      auto decoded = anyValue(p);
      if (!decoded) return decoded.error().message;
      value = *decoded;
    }
    return "";
  }));
  if (key.empty()) return Fail("KeyValue without key");
  into[key] = value;
  return Ok();
}

// Here any unknown field or wrong wire type fails. timeUnixNano is written as a decimal string,
// fixed64 42 giving "42", and is absent when the field is missing.
Result<Json> event(std::string_view data) {
  Json out = {{"name", ""}, {"attributes", Json::object()}, {"droppedAttributesCount", 0}};
  QL_TRY(walk(data, "Event", [&](auto n, auto w, auto v, auto p) -> std::string {
    if (n == 1 && w == telemetry::kFixed64) {
      out["timeUnixNano"] = std::to_string(v);
    } else if (n == 2 && w == telemetry::kLength) {
      out["name"] = std::string(p);
    } else if (n == 3 && w == telemetry::kLength) {
      auto s = keyValue(p, out["attributes"]);
      if (!s) return s.error().message;
    } else if (n == 4 && w == telemetry::kVarint) {
      out["droppedAttributesCount"] = v;
    } else {
      return "unexpected field " + std::to_string(n);
    }
    return "";
  }));
  return out;
}

// Defaults give every record the same keys; the start, end and traceState keys appear only when
// sent.
Result<Json> span(std::string_view data) {
  Json out = {{"parentSpanId", ""},
              {"kind", 0},
              {"attributes", Json::object()},
              {"events", Json::array()},
              {"droppedAttributesCount", 0},
              {"droppedEventsCount", 0},
              {"status", {{"code", 0}, {"message", ""}}},
              {"flags", 0},
              {"name", ""}};
  QL_TRY(walk(data, "Span", [&](auto n, auto w, auto v, auto p) -> std::string {
    // needLength checks both the wire type and the exact payload size.
    auto needLength = [&](std::size_t size) { return w == telemetry::kLength && p.size() == size; };
    switch (n) {
      case 1:
        if (!needLength(16)) return "trace_id must be 16 bytes";
        out["traceId"] = hex(p);
        return "";
      case 2:
        if (!needLength(8)) return "span_id must be 8 bytes";
        out["spanId"] = hex(p);
        return "";
      case 3:
        out["traceState"] = std::string(p);
        return "";
      case 4:
        // An empty parent id marks a root span and is stored as "".
        if (!p.empty() && !needLength(8)) return "parent_span_id must be 8 bytes";
        out["parentSpanId"] = hex(p);
        return "";
      case 5:
        out["name"] = std::string(p);
        return "";
      case 6:
        out["kind"] = v;
        return "";
      case 7:
      case 8:
        if (w != telemetry::kFixed64) return "time must be fixed64";
        out[n == 7 ? "startTimeUnixNano" : "endTimeUnixNano"] = std::to_string(v);
        return "";
      case 9: {
        auto s = keyValue(p, out["attributes"]);
        return s ? "" : s.error().message;
      }
      case 10:
        out["droppedAttributesCount"] = v;
        return "";
      case 11: {
        auto e = event(p);
        if (!e) return e.error().message;
        out["events"].push_back(*e);
        return "";
      }
      case 12:
        out["droppedEventsCount"] = v;
        return "";
      case 15: {
        // Status field 2 is the message and 3 the code; other fields are ignored.
        auto s = walk(p, "Status", [&](auto n2, auto, auto v2, auto p2) -> std::string {
          if (n2 == 2) out["status"]["message"] = std::string(p2);
          if (n2 == 3) out["status"]["code"] = v2;
          return "";
        });
        return s ? "" : s.error().message;
      }
      case 16:
        if (w != telemetry::kFixed32) return "flags must be fixed32";
        out["flags"] = v;
        return "";
      default:
        return "unexpected field " + std::to_string(n);
    }
  }));
  // Ids are checked after the walk, since their fields may come in any order.
  if (!out.contains("traceId") || !out.contains("spanId")) return Fail("span without ids");
  return out;
}

// --- JSON ---------------------------------------------------------------------------------

Result<Json> jsonValue(const Json& any) {
  // An AnyValue object must name its kind by its only member; any kind not handled below fails.
  if (!any.is_object() || any.size() != 1) return Fail("AnyValue must hold one member");
  const auto member = any.begin();
  const std::string kind = member.key();
  const Json& v = member.value();
  if (kind == "stringValue" && v.is_string()) return v;
  if (kind == "boolValue" && v.is_boolean()) return v;
  if (kind == "doubleValue" && v.is_number()) return v;
  if (kind == "intValue") {
    if (v.is_number_integer()) return v;
    // A string intValue goes through std::stoll, "42" giving 42; a non-numeric string throws,
    // which DecodeTraceRequestJson turns into a failure.
    if (v.is_string()) return Json(std::stoll(v.get<std::string>()));
  }
  if (kind == "arrayValue" && v.is_object()) {
    Json out = Json::array();
    for (const auto& item : v.value("values", Json::array())) {
      auto decoded = jsonValue(item);
      if (!decoded) return decoded;
      out.push_back(*decoded);
    }
    return out;
  }
  return Fail("unexpected AnyValue member " + kind);
}

// A missing key becomes the key "" and a repeated key keeps the last value.
Result<Json> jsonAttributes(const Json& list) {
  Json out = Json::object();
  for (const auto& kv : list) {
    auto value = jsonValue(kv.value("value", Json::object()));
    if (!value) return value;
    out[kv.value("key", "")] = *value;
  }
  return out;
}

Result<Json> jsonSpan(const Json& in) {
  Json out;
  out["traceId"] = in.value("traceId", "");
  out["spanId"] = in.value("spanId", "");
  // Ids are checked only by length, 32 and 16 hex characters for 16 and 8 bytes; missing times
  // default to "" rather than being left out.
  if (out["traceId"].get<std::string>().size() != 32 ||
      out["spanId"].get<std::string>().size() != 16) {
    return Fail("span ids of the wrong length");
  }
  out["parentSpanId"] = in.value("parentSpanId", "");
  out["name"] = in.value("name", "");
  out["kind"] = in.value("kind", 0);
  out["flags"] = in.value("flags", 0);
  out["startTimeUnixNano"] = in.value("startTimeUnixNano", "");
  out["endTimeUnixNano"] = in.value("endTimeUnixNano", "");
  auto attributes = jsonAttributes(in.value("attributes", Json::array()));
  if (!attributes) return attributes;
  out["attributes"] = *attributes;
  out["droppedAttributesCount"] = in.value("droppedAttributesCount", 0);
  out["droppedEventsCount"] = in.value("droppedEventsCount", 0);
  out["events"] = Json::array();
  for (const auto& e : in.value("events", Json::array())) {
    auto event_attributes = jsonAttributes(e.value("attributes", Json::array()));
    if (!event_attributes) return event_attributes;
    out["events"].push_back({{"name", e.value("name", "")},
                             {"timeUnixNano", e.value("timeUnixNano", "")},
                             {"attributes", *event_attributes},
                             {"droppedAttributesCount", e.value("droppedAttributesCount", 0)}});
  }
  const Json status = in.value("status", Json::object());
  out["status"] = {{"code", status.value("code", 0)}, {"message", status.value("message", "")}};
  return out;
}

}  // namespace

// Resource attributes and the schema URL are gathered over a whole ResourceSpans and stamped on
// its spans only afterwards, so their position relative to the spans does not matter.
Result<Json> DecodeTraceRequestProtobuf(std::string_view body) {
  Json records = Json::array();
  QL_TRY(walk(body, "ExportTraceServiceRequest", [&](auto n, auto w, auto, auto p) -> std::string {
    // Only field 1, resource_spans, is allowed at the top level.
    if (n != 1 || w != telemetry::kLength) return "unexpected field " + std::to_string(n);
    Json resource = Json::object();
    std::string schema;
    std::vector<Json> spans;
    auto s = walk(p, "ResourceSpans", [&](auto n2, auto, auto, auto p2) -> std::string {
      if (n2 == 1) {
        // Only Resource field 1, its attributes, is read; other fields are skipped.
        auto r = walk(p2, "Resource", [&](auto n3, auto, auto, auto p3) -> std::string {
          if (n3 != 1) return "";
          auto kv = keyValue(p3, resource);
          return kv ? "" : kv.error().message;
        });
        return r ? "" : r.error().message;
      }
      if (n2 == 3) {
        schema = std::string(p2);
        return "";
      }
      // ResourceSpans rejects unknown field numbers, while ScopeSpans below skips them.
      if (n2 != 2) return "unexpected field " + std::to_string(n2);
      Json scope = {{"name", ""}, {"version", ""}};
      // Scope is copied into each span as it is decoded, so a span placed before the
      // InstrumentationScope field keeps the empty default scope.
      auto ss = walk(p2, "ScopeSpans", [&](auto n3, auto, auto, auto p3) -> std::string {
        if (n3 == 1) {
          auto sc = walk(p3, "InstrumentationScope", [&](auto n4, auto, auto, auto p4) {
            if (n4 == 1) scope["name"] = std::string(p4);
            if (n4 == 2) scope["version"] = std::string(p4);
            return std::string();
          });
          return sc ? "" : sc.error().message;
        }
        if (n3 != 2) return "";
        auto decoded = span(p3);
        if (!decoded) return decoded.error().message;
        (*decoded)["scope"] = scope;
        spans.push_back(std::move(*decoded));
        return "";
      });
      return ss ? "" : ss.error().message;
    });
    if (!s) return s.error().message;
    for (auto& record : spans) {
      record["resource"] = resource;
      record["schemaUrl"] = schema;
      records.push_back(std::move(record));
    }
    return "";
  }));
  return records;
}

// A missing resourceSpans, a wrong JSON type or a bad number string throws inside the try and
// becomes a "malformed OTLP JSON" failure; helper failures return with their own message.
Result<Json> DecodeTraceRequestJson(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return tl::unexpected(parsed.error());
  Json records = Json::array();
  try {
    for (const auto& rs : parsed->at("resourceSpans")) {
      auto resource =
          jsonAttributes(rs.value("resource", Json::object()).value("attributes", Json::array()));
      if (!resource) return resource;
      for (const auto& ss : rs.value("scopeSpans", Json::array())) {
        const Json scope_in = ss.value("scope", Json::object());
        const Json scope = {{"name", scope_in.value("name", "")},
                            {"version", scope_in.value("version", "")}};
        for (const auto& s : ss.value("spans", Json::array())) {
          auto record = jsonSpan(s);
          if (!record) return record;
          (*record)["scope"] = scope;
          (*record)["resource"] = *resource;
          (*record)["schemaUrl"] = rs.value("schemaUrl", "");
          records.push_back(std::move(*record));
        }
      }
    }
  } catch (const std::exception& e) {
    return Fail(std::string("malformed OTLP JSON: ") + e.what());
  }
  return records;
}

}  // namespace quorlane::testing
