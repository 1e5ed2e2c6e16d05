/*
 * Turns the OTEL_EXPORTER_OTLP_* settings into OtlpOptions and posts span batches to a collector
 * over HTTP. OtlpOptionsFromEnv resolves the traces URL, encoding, gzip, headers and timeout, and
 * checks the URL before returning. OtlpHttpExporter::Export encodes the spans once and gzips them
 * if asked. It then calls HttpDo in a loop until one of these happens: a 2xx answer, a status that
 * is not retried, a transport error, a stop request, or the deadline. Between attempts it waits
 * for Retry-After when the collector sends it, and otherwise for a backoff that doubles up to
 * retry_max. The body is built before the loop, so every attempt sends the same bytes.
 */
#include "telemetry/otlp_exporter.hpp"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "telemetry/env.hpp"
#include "telemetry/otlp_encode.hpp"

namespace quorlane::telemetry {
namespace {

constexpr const char* kTracesPath = "/v1/traces";
constexpr const char* kDefaultEndpoint = "http://localhost:4318";
// 4 << 20 is 4 MiB. Export passes it as request.max_body for every attempt.
constexpr std::size_t kMaxReply = 4 << 20;  // bytes of a collector reply we read

std::string withScheme(const std::string& endpoint, bool insecure) {
  if (endpoint.find("://") != std::string::npos) return endpoint;
  return (insecure ? "http://" : "https://") + endpoint;
}

Status checkURL(const std::string& url) {
  const std::size_t sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported endpoint scheme in " + Quote(url));
  }
  // This line is reached only when "://" was found, because a missing separator gives an empty
  // scheme and returns above. So sep + 3 is never past the end of the string.
  const std::size_t host_end = url.find('/', sep + 3);
  const std::string host =
      url.substr(sep + 3, host_end == std::string::npos ? std::string::npos : host_end - sep - 3);
  if (host.empty()) return Fail("endpoint " + Quote(url) + " has no host");
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return Fail("endpoint " + Quote(url) + " contains a blank or control character");
    }
  }
  return Ok();
}

// Only 429 and these gateway and unavailability codes are retried. Every other non-2xx status, 500
// included, ends the export at once.
bool retryable(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// Retry-After in seconds; HTTP dates are not used by collectors in practice.
std::optional<std::chrono::milliseconds> retryAfter(const HttpResponse& response) {
  auto it = response.headers.find("retry-after");
  if (it == response.headers.end()) return std::nullopt;
  const std::string text = Trim(it->second);
  // The six-digit cap keeps std::stoi within int range and the wait at 999999 seconds at most.
  // Signs, inner spaces or an HTTP date give nullopt, and the caller falls back to its backoff.
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::chrono::seconds(std::stoi(text));
}

// Sleeps for `wait` unless stop is requested first; false when stopped.
bool pause(std::chrono::milliseconds wait, std::stop_token stop) {
  // Nothing ever notifies this local condition variable, so only a stop request or the timeout
  // ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The always-false predicate keeps spurious wake-ups from ending the sleep early. It also makes
  // wait_for return false, so the result depends only on whether stop was requested.
  return !cv.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

// Compresses in a single deflate call with Z_FINISH into a buffer sized by deflateBound plus 32
// bytes. Any result other than Z_STREAM_END is reported as a failure.
Result<std::string> Gzip(std::string_view data) {
  z_stream stream{};
  // 15 + 16: the largest window with a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("gzip: cannot initialise");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, and the buffer is then trimmed to
  // that size.
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(written);
  return out;
}

// Drops entries that have no '=', have an empty key, or whose key or value fails percent-decoding.
// Duplicate keys are all kept in order. Trimming happens before decoding, so " a = b%20c " yields
// ("a", "b c").
std::vector<std::pair<std::string, std::string>> ParseOtlpHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const std::string& entry : Split(text, ',')) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto key = PercentDecode(Trim(std::string_view(entry).substr(0, eq)));
    auto value = PercentDecode(Trim(std::string_view(entry).substr(eq + 1)));
    if (!key || !value || key->empty()) continue;
    headers.emplace_back(*key, *value);
  }
  return headers;
}

// The endpoint is taken from the first of these that is set: the argument;
// OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, used as written; OTEL_EXPORTER_OTLP_ENDPOINT, with trailing
// slashes removed and /v1/traces appended; the localhost default.
Result<OtlpOptions> OtlpOptionsFromEnv(const std::string& endpoint, bool insecure) {
  OtlpOptions options;
  insecure = insecure || EnvTrue("OTEL_EXPORTER_OTLP_TRACES_INSECURE");
  if (!endpoint.empty()) {
    // Rejecting any '/' rules out both a scheme and a path, so withScheme always adds a scheme
    // here.
    if (endpoint.find('/') != std::string::npos) {
      return Fail("endpoint must be host:port without scheme or path, got " + Quote(endpoint));
    }
    options.url = withScheme(endpoint, insecure) + kTracesPath;
  } else if (const std::string traces = Getenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
             !traces.empty()) {
    options.url = withScheme(traces, insecure);  // used as it stands
  } else {
    std::string base = Getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    base = base.empty() ? kDefaultEndpoint : withScheme(base, insecure);
    while (EndsWith(base, "/")) base.pop_back();
    options.url = base + kTracesPath;
  }
  // The insecure switch means plain HTTP whatever scheme the endpoint was written with.
  if (insecure && StartsWith(options.url, "https://")) options.url.erase(4, 1);
  // The check runs after the insecure rewrite, so the URL checked is exactly the URL sent.
  if (auto ok = checkURL(options.url); !ok) return tl::unexpected(ok.error());

  const std::string protocol =
      EnvFirst({"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL"});
  // Claude Code's own settings often name "grpc", which we do not speak: tracing stays on
  // with the default encoding rather than going off.
  if (protocol == "http/json") {
    options.encoding = OtlpEncoding::kJson;
  } else if (!protocol.empty() && protocol != "http/protobuf") {
    core::Debugf("[otel] unsupported OTLP protocol {}, using http/protobuf", Quote(protocol));
  }

  const std::string compression =
      EnvFirst({"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"});
  if (compression == "gzip") {
    options.gzip = true;
  } else if (!compression.empty() && compression != "none") {
    core::Debugf("[otel] unsupported OTLP compression {}, sending uncompressed",
                 Quote(compression));
  }

  options.headers = ParseOtlpHeaders(Getenv("OTEL_EXPORTER_OTLP_HEADERS"));
  // Before each traces header is appended, it removes every header already present with the same
  // name, ignoring case. That covers general headers and earlier traces headers alike, so the last
  // occurrence wins.
  for (auto& header : ParseOtlpHeaders(Getenv("OTEL_EXPORTER_OTLP_TRACES_HEADERS"))) {
    std::erase_if(options.headers, [&](const auto& h) {
      return ::strcasecmp(h.first.c_str(), header.first.c_str()) == 0;
    });
    options.headers.push_back(std::move(header));
  }

  const std::int64_t timeout =
      EnvInt("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", EnvInt("OTEL_EXPORTER_OTLP_TIMEOUT", 10000));
  // The traces timeout falls back to the general one, then to 10000 ms. Zero or negative values
  // keep the OtlpOptions default.
  if (timeout > 0) options.timeout = std::chrono::milliseconds(timeout);
  return options;
}

Status OtlpHttpExporter::Export(const std::vector<SpanData>& spans, const Resource& resource,
                                Deadline deadline, std::stop_token stop) {
  // An empty batch sends nothing and counts as success.
  if (spans.empty()) return Ok();
  const bool json = m_options.encoding == OtlpEncoding::kJson;
  HttpRequest request;
  request.method = "POST";
  request.url = m_options.url;
  request.body = json ? EncodeTracesJson(spans, resource) : EncodeTracesProtobuf(spans, resource);
  request.headers = m_options.headers;
  request.headers.emplace_back("Content-Type",
                               json ? "application/json" : "application/x-protobuf");
  if (m_options.gzip) {
    auto packed = Gzip(request.body);
    if (!packed) return tl::unexpected(packed.error());
    request.body = std::move(*packed);
    request.headers.emplace_back("Content-Encoding", "gzip");
  }
  request.max_body = kMaxReply;
  request.stop = stop;

  auto backoff = m_options.retry_initial;
  for (;;) {
    // Each attempt gets the smaller of the configured timeout and what is left of the deadline.
    // For example, a 10 s timeout with 3 s left gives 3 s.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("export deadline passed");
    request.timeout = std::min(m_options.timeout, left);
    auto response = HttpDo(request);
    // A transport failure with no HTTP status is returned without a retry.
    if (!response) return tl::unexpected(response.error());

    const long status = response->status;
    const bool error_status = status < 200 || status >= 300;
    auto reply =
        json ? DecodeReplyJson(response->body) : DecodeReplyProtobuf(response->body, error_status);
    const std::string message = reply ? reply->message : std::string();
    if (!error_status) {
      if (reply && (reply->rejected_spans > 0 || !reply->message.empty())) {
        core::Debugf("[otel] collector rejected {} spans: {}", reply->rejected_spans, message);
      }
      return Ok();  // a partial success is not retried
    }
    if (!retryable(status)) {
      return Fail("collector answered " + std::to_string(status) +
                  (message.empty() ? "" : ": " + message));
    }
    // Retry-After takes priority over the backoff, but the backoff doubles anyway: 5 s, 10 s, 20
    // s, then 30 s with the defaults.
    const auto wait = retryAfter(*response).value_or(backoff);
    backoff = std::min(backoff * 2, m_options.retry_max);
    // If the wait would reach the deadline, the export gives up now rather than sleeping only to
    // fail afterwards.
    if (Clock::now() + wait >= deadline) {
      return Fail("collector answered " + std::to_string(status) + "; no time left to retry");
    }
    if (!pause(wait, stop)) return Fail("export aborted");
  }
}

}  // namespace quorlane::telemetry
