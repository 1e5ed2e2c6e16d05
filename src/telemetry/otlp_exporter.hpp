#pragma once
// Sends span batches to an OTLP/HTTP collector (POST .../v1/traces) on the platform HTTP
// client, in protobuf or JSON, retrying only the answers that ask for it.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {

enum class OtlpEncoding { kProtobuf, kJson };

struct OtlpOptions {
  std::string url;  // the full traces URL
  OtlpEncoding encoding = OtlpEncoding::kProtobuf;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;  // compress request bodies
  // Waits between attempts after 429/502/503/504 when no Retry-After is given.
  std::chrono::milliseconds retry_initial{5000};
  std::chrono::milliseconds retry_max{30000};
};

// Options from the standard OTEL_EXPORTER_OTLP_* variables. A non-empty `endpoint` (host:port,
// no scheme or path) replaces the endpoint variables; `insecure` selects plain HTTP.
Result<OtlpOptions> OtlpOptionsFromEnv(const std::string& endpoint, bool insecure);

// "k1=v1,k2=v2" with percent-decoded keys and values; broken entries are skipped.
std::vector<std::pair<std::string, std::string>> ParseOtlpHeaders(std::string_view text);

// The gzip form of data (RFC 1952).
Result<std::string> Gzip(std::string_view data);

class OtlpHttpExporter : public SpanExporter {
 public:
  explicit OtlpHttpExporter(OtlpOptions options) : m_options(std::move(options)) {}
  Status Export(const std::vector<SpanData>& spans, const Resource& resource, Deadline deadline,
                std::stop_token stop) override;
  const OtlpOptions& options() const { return m_options; }

 private:
  OtlpOptions m_options;
};

}  // namespace quorlane::telemetry
