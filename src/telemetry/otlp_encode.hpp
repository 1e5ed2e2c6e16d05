#pragma once
// The OTLP trace export request in its two HTTP encodings, and the collector's reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {

// ExportTraceServiceRequest: one resource, one scope ("quorlane-cli"), the spans.
std::string EncodeTracesProtobuf(const std::vector<SpanData>& spans, const Resource& resource);
std::string EncodeTracesJson(const std::vector<SpanData>& spans, const Resource& resource);

// What a collector says about a request: partial success on 200, or the status message of
// an error reply. Malformed replies give an error; nothing here throws.
struct ExportReply {
  std::int64_t rejected_spans = 0;
  std::string message;
};
Result<ExportReply> DecodeReplyProtobuf(std::string_view body, bool error_status);
Result<ExportReply> DecodeReplyJson(std::string_view body);

// Span flags as exported: the W3C flags with "has is-remote" and "is remote" bits.
std::uint32_t ExportedFlags(const SpanData& span);

}  // namespace quorlane::telemetry
