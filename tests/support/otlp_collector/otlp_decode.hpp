#pragma once
// Test-side decoding of OTLP trace export requests, both encodings, into one flat record per
// span, so tests can compare what a collector received whatever the encoding:
//   {"traceId","spanId","parentSpanId","name","kind","flags","startTimeUnixNano",
//    "endTimeUnixNano","attributes":{key:value},"events":[{"name","timeUnixNano",
//    "attributes"}],"status":{"code","message"},"droppedAttributesCount","droppedEventsCount",
//    "resource":{key:value},"schemaUrl","scope":{"name","version"}}
// Integers become JSON numbers, string lists arrays. The decoder is strict: ids of the wrong
// length, truncated fields or unknown wire types are errors.

#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quorlane::testing {

Result<Json> DecodeTraceRequestProtobuf(std::string_view body);
Result<Json> DecodeTraceRequestJson(std::string_view body);

}  // namespace quorlane::testing
