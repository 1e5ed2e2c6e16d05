// W3C trace context: the traceparent value carried between processes in TRACEPARENT.

#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {
namespace {

constexpr std::size_t kVersion00Length = 55;  // 2 + 1 + 32 + 1 + 16 + 1 + 2

// Only lowercase hex is accepted. 'A' to 'F' return -1, so an uppercase traceparent is rejected.
int lowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs exactly 2 * N characters and decodes each pair high nibble first, so "0a" gives 10.
template <std::size_t N>
bool parseHex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = lowerHex(text[2 * i]);
    const int lo = lowerHex(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
void appendHex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
}

}  // namespace

std::string FormatTraceparent(const SpanContext& context) {
  std::string out = "00-";
  out.reserve(kVersion00Length);
  appendHex(out, context.trace_id);
  out += '-';
  appendHex(out, context.span_id);
  out += '-';
  // Only bit 0 of the flags is written, as two hex digits, so flags 0x03 become "01".
  appendHex(out, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(context.flags & 1)});
  return out;
}

Result<SpanContext> ParseTraceparent(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The length is checked before any indexing, so value[52] and substr(53, 2) below stay in range.
  if (value.size() < kVersion00Length) return Fail("traceparent too short");
  std::array<std::uint8_t, 1> version{};
  if (!parseHex(value.substr(0, 2), version)) return Fail("traceparent version is not hex");
  // Version 00 must be exactly 55 characters. A later version may run longer, but its extra data
  // must start with '-' right after the flags.
  if (version[0] == 0xff) return Fail("traceparent version ff is invalid");
  // Version 00 has exactly four fields; later versions may append "-" and more.
  if (version[0] == 0 && value.size() != kVersion00Length) {
    return Fail("traceparent of version 00 has trailing data");
  }
  if (value.size() > kVersion00Length && value[kVersion00Length] != '-') {
    return Fail("traceparent has trailing data");
  }
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') {
    return Fail("traceparent fields are not separated by '-'");
  }
  SpanContext context;
  std::array<std::uint8_t, 1> flags{};
  if (!parseHex(value.substr(3, 32), context.trace_id)) return Fail("bad trace id");
  if (!parseHex(value.substr(36, 16), context.span_id)) return Fail("bad parent id");
  if (!parseHex(value.substr(53, 2), flags)) return Fail("bad trace flags");
  if (!context.IsValid()) return Fail("traceparent has an all-zero id");
  // Only the sampled bit survives parsing, and the context is marked remote.
  context.flags = flags[0] & 1;
  context.remote = true;
  return context;
}

// Returns an empty string when no propagator is installed or the context has no valid span
// context.
std::string TraceparentFromContext(const Context& context) {
  if (!PropagatorInstalled()) return {};
  const SpanContext span_context = context.GetSpanContext();
  if (!span_context.IsValid()) return {};
  return FormatTraceparent(span_context);
}

// Every failure, including a malformed value, gives an empty Context instead of an error, so a bad
// value is ignored.
Context ContextFromTraceparent(std::string_view traceparent) {
  if (traceparent.empty() || !PropagatorInstalled()) return {};
  auto parsed = ParseTraceparent(traceparent);
  if (!parsed) return {};
  return Context::WithRemote(*parsed);
}

}  // namespace quorlane::telemetry
