// Outside input of the tracing code: TRACEPARENT values from the environment, collector
// replies in both encodings, and the OTEL_* lists of headers and resource attributes.
// The first byte picks the parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telemetry/otlp_encode.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/resource.hpp"
#include "telemetry/tracing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlane::telemetry;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto parsed = ParseTraceparent(input);
      // What parses must format back to a value that parses to the same identity.
      if (parsed) {
        auto again = ParseTraceparent(FormatTraceparent(*parsed));
        if (!again || again->trace_id != parsed->trace_id || again->span_id != parsed->span_id) {
          __builtin_trap();
        }
      }
      break;
    }
    case 1:
      (void)DecodeReplyProtobuf(input, false);
      break;
    case 2:
      (void)DecodeReplyProtobuf(input, true);
      break;
    case 3:
      (void)DecodeReplyJson(input);
      break;
    case 4:
      (void)ParseOtlpHeaders(input);
      (void)ParseResourceAttributes(input);
      break;
  }
  return 0;
}
