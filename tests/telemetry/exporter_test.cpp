/*
 * Tests the OTLP/HTTP trace exporter end to end. It checks how the options are derived from
 * environment variables and a handed-over endpoint, what a real export delivers to the collector
 * fixture in each encoding, when the exporter retries, how deadlines and stop requests end it, and
 * how collector replies are decoded. Option tests are table-driven, each case under its own
 * CleanTracing so only the variables it sets are seen. Export tests start a Collector child, point
 * OtlpOptions.url at its /v1/traces path and check what the collector reports back.
 */
#include "telemetry/otlp_exporter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "collector.hpp"
#include "platform/format.hpp"
#include "telemetry/batch_processor.hpp"
#include "telemetry/env.hpp"
#include "telemetry/otlp_encode.hpp"

namespace quorlane::telemetry {
namespace {

using testing::CleanTracing;
using testing::Collector;
using testing::ScopedEnv;

TEST(OtlpOptionsTest, EndpointProtocolAndInsecureRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string endpoint;  // as handed over by a reconfiguration
    bool insecure = false;
    std::string want_url;  // empty: an error is expected
    std::string want_error = {};
    OtlpEncoding want_encoding = OtlpEncoding::kProtobuf;
  };
  // Rules shown: a bare host:port becomes https unless insecure is set; insecure also turns https
  // into http; the traces endpoint is used verbatim; a handed-over endpoint overrides both
  // variables but must be a bare host:port; a traces protocol wins, and anything unrecognised
  // falls back to protobuf.
  const std::vector<Case> cases = {
      {"default", {}, "", false, "http://localhost:4318/v1/traces"},
      {"base url",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}},
       "",
       false,
       "http://c:4318/v1/traces"},
      {"base url with slash",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/"}},
       "",
       false,
       "http://c:4318/v1/traces"},
      {"base url with path",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example/otel/"}},
       "",
       false,
       "https://c.example/otel/v1/traces"},
      {"host:port is https",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4318"}},
       "",
       false,
       "https://c:4318/v1/traces"},
      {"host:port insecure",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4318"}},
       "",
       true,
       "http://c:4318/v1/traces"},
      {"insecure beats https",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:1"}},
       "",
       true,
       "http://c:1/v1/traces"},
      {"traces-only insecure",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:1"}, {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "True"}},
       "",
       false,
       "http://c:1/v1/traces"},
      {"traces endpoint as it stands",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:2/custom"}},
       "",
       false,
       "http://t:2/custom"},
      {"reconfigured endpoint wins",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://ignored:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://ignored:2/x"}},
       "localhost:21208",
       true,
       "http://localhost:21208/v1/traces"},
      {"reconfigured secure", {}, "localhost:21208", false, "https://localhost:21208/v1/traces"},
      {"reconfigured with scheme", {}, "http://x:1", true, "", "host:port"},
      {"foreign scheme", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://c:1"}}, "", false, "", "scheme"},
      {"blank in endpoint",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c :1"}},
       "",
       false,
       "",
       "blank"},
      {"json",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
       "",
       false,
       "http://localhost:4318/v1/traces",
       "",
       OtlpEncoding::kJson},
      {"traces protocol wins",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/protobuf"}},
       "",
       false,
       "http://localhost:4318/v1/traces"},
      {"grpc falls back to protobuf",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
       "",
       false,
       "http://localhost:4318/v1/traces"},
      {"unknown traces protocol falls back to protobuf",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "thrift"}},
       "",
       false,
       "http://localhost:4318/v1/traces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before env, so the case's variables are set after the blanking and removed before
    // CleanTracing restores anything.
    CleanTracing clean;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    auto options = OtlpOptionsFromEnv(c.endpoint, c.insecure);
    if (c.want_url.empty()) {
      ASSERT_FALSE(options);
      // Only a substring of the message is required, so the wording around it may change.
      EXPECT_NE(options.error().message.find(c.want_error), std::string::npos)
          << options.error().message;
      continue;
    }
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(options->url, c.want_url);
    EXPECT_EQ(options->encoding, c.want_encoding);
  }
}

// Only "true" in any letter case counts; "1", "yes" and a trailing space all read as false.
TEST(OtlpOptionsTest, BooleansAreTrueOnlyForTheWordTrue) {
  struct Case {
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {{"true", true}, {"TRUE", true},  {"True", true},
                                   {"1", false},   {"yes", false},  {"true ", false},
                                   {"", false},    {"false", false}};
  for (const auto& c : cases) {
    ScopedEnv env("OTEL_EXPORTER_OTLP_INSECURE", c.value);
    EXPECT_EQ(EnvTrue("OTEL_EXPORTER_OTLP_INSECURE"), c.want) << Quote(c.value);
  }
}

// Trace: the general list is trimmed and percent-decoded ("se%20cret%2C1" becomes "se cret,1"),
// "broken" and "=v" are dropped, and the traces entry X-Team=b replaces x-team=a despite the
// different case, keeping its own spelling.
TEST(OtlpOptionsTest, HeadersTimeoutAndCompression) {
  CleanTracing clean;
  ScopedEnv general("OTEL_EXPORTER_OTLP_HEADERS", "api-key=se%20cret%2C1 , x-team=a,broken,=v");
  ScopedEnv traces("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-Team=b");
  ScopedEnv timeout("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "250");
  ScopedEnv compression("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  auto options = OtlpOptionsFromEnv("", false);
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->gzip);
  const std::vector<std::pair<std::string, std::string>> want = {{"api-key", "se cret,1"},
                                                                 {"X-Team", "b"}};
  EXPECT_EQ(options->headers, want);
  EXPECT_EQ(options->timeout, std::chrono::milliseconds(250));
}

// Only lowercase "gzip" turns compression on; other values are not an error and just leave the
// body uncompressed.
TEST(OtlpOptionsTest, UnknownCompressionSendsUncompressed) {
  for (const char* value : {"zstd", "GZIP", "deflate"}) {
    CleanTracing clean;
    ScopedEnv compression("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", value);
    auto options = OtlpOptionsFromEnv("", false);
    ASSERT_TRUE(options) << value << ": " << options.error().message;
    EXPECT_FALSE(options->gzip) << value;
  }
}

// A small batch with every kind of value the program sets.
std::vector<SpanData> sampleSpans() {
  SpanData root;
  // Dereferenced without a check, so the string must parse; its trace and span ids reappear as hex
  // in the collector's records below.
  root.context = *ParseTraceparent("00-0102030405060708090a0b0c0d0e0f10-1112131415161718-01");
  root.context.remote = false;
  root.name = "quorlane.permission_request";
  root.kind = SpanKind::kServer;
  // The collector reports these as decimal strings, which are compared digit for digit below.
  root.start_unix_nano = 1700000000000000001ull;
  root.end_unix_nano = 1700000000500000002ull;
  root.attributes = {{"tool.use_id", std::string("toolu_<1>&")},
                     {"respawn.verified", true},
                     {"failure.count", std::int64_t{-3}},
                     {"big", std::int64_t{1} << 60},
                     {"tmux.windows", std::vector<std::string>{"main", "info"}}};
  root.events.push_back(
      {1700000000100000000ull, "vote_resolved", {{"answer", std::string("no")}}, 0});
  root.status = StatusCode::kError;
  root.status_message = "permission denied by team";
  root.dropped_attributes = 2;

  // The child starts as a copy of the root, so it keeps the trace id, times and resource-relevant
  // fields and overrides only the rest.
  SpanData child = root;
  child.context.span_id = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  child.parent_span_id = root.context.span_id;
  child.parent_remote = true;
  child.name = "quorlane.permission_request.poll";
  child.kind = SpanKind::kClient;
  child.attributes = {};
  child.events = {};
  child.status = StatusCode::kUnset;
  child.status_message.clear();
  child.dropped_attributes = 0;
  return {root, child};
}

Resource sampleResource() {
  return {{{"service.name", std::string("svc")}, {"quorlane.stream_id", std::string("ab12cd34")}},
          kSchemaURL};
}

// Four exports, one for each encoding with and without gzip, each send two spans, so the collector
// should hold 8 spans from 4 requests in that order.
TEST(OtlpExportTest, BothEncodingsDeliverTheSameSpans) {
  CleanTracing clean;
  Collector collector;
  const std::vector<std::pair<OtlpEncoding, bool>> variants = {
      {OtlpEncoding::kProtobuf, false},
      {OtlpEncoding::kJson, false},
      {OtlpEncoding::kProtobuf, true},
      {OtlpEncoding::kJson, true},
  };
  for (const auto& [encoding, gzip] : variants) {
    OtlpOptions options;
    options.url = collector.url() + "/v1/traces";
    options.encoding = encoding;
    options.gzip = gzip;
    options.headers = {{"api-key", "k1"}};
    OtlpHttpExporter exporter(options);
    auto status = exporter.Export(sampleSpans(), sampleResource(),
                                  Clock::now() + std::chrono::seconds(10), {});
    ASSERT_TRUE(status) << status.error().message;
  }
  const Json spans = collector.Spans();
  ASSERT_EQ(spans.size(), 8u) << spans.dump();
  const Json requests = collector.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Requests alternate between protobuf and JSON, and only the last two carry gzip.
    EXPECT_EQ(requests[i]["contentType"],
              i % 2 == 0 ? "application/x-protobuf" : "application/json");
    EXPECT_EQ(requests[i]["headers"].value("content-encoding", ""), i >= 2 ? "gzip" : "");
    EXPECT_EQ(requests[i]["headers"]["api-key"], "k1");
  }

  // Spans come back in pairs, root then child, one pair per request.
  for (std::size_t i = 0; i < spans.size(); i += 2) {
    SCOPED_TRACE(spans[i]["encoding"].get<std::string>());
    const Json& root = spans[i];
    const Json& child = spans[i + 1];
    EXPECT_EQ(root["traceId"], "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(root["spanId"], "1112131415161718");
    EXPECT_EQ(root["parentSpanId"], "");
    EXPECT_EQ(root["name"], "quorlane.permission_request");
    EXPECT_EQ(root["kind"], 2);
    EXPECT_EQ(root["startTimeUnixNano"], "1700000000000000001");
    EXPECT_EQ(root["endTimeUnixNano"], "1700000000500000002");
    EXPECT_EQ(root["attributes"]["tool.use_id"], "toolu_<1>&");
    EXPECT_EQ(root["attributes"]["respawn.verified"], true);
    EXPECT_EQ(root["attributes"]["failure.count"], -3);
    EXPECT_EQ(root["attributes"]["big"], std::int64_t{1} << 60);
    EXPECT_EQ(root["attributes"]["tmux.windows"], Json::array({"main", "info"}));
    EXPECT_EQ(root["droppedAttributesCount"], 2);
    ASSERT_EQ(root["events"].size(), 1u);
    EXPECT_EQ(root["events"][0]["name"], "vote_resolved");
    EXPECT_EQ(root["events"][0]["timeUnixNano"], "1700000000100000000");
    EXPECT_EQ(root["events"][0]["attributes"]["answer"], "no");
    EXPECT_EQ(root["status"]["code"], 2);
    EXPECT_EQ(root["status"]["message"], "permission denied by team");
    EXPECT_EQ(root["flags"], 0x101);
    EXPECT_EQ(root["scope"]["name"], "quorlane-cli");
    EXPECT_EQ(root["scope"]["version"], "");
    EXPECT_EQ(root["resource"]["service.name"], "svc");
    EXPECT_EQ(root["resource"]["quorlane.stream_id"], "ab12cd34");
    EXPECT_EQ(root["schemaUrl"], kSchemaURL);

    EXPECT_EQ(child["parentSpanId"], "1112131415161718");
    EXPECT_EQ(child["kind"], 3);
    EXPECT_EQ(child["flags"], 0x301);
    EXPECT_EQ(child["status"]["code"], 0);
  }
}

// Retryable statuses (503, 429, 502, 504) succeed after fail-count failures, so requests equal
// failures plus one; 400 and 500 stop after the first request; a partial rejection is a success
// and is not retried.
TEST(OtlpExportTest, RetriesOnlyWhereTheCollectorAsksForIt) {
  struct Case {
    std::string name;
    std::vector<std::string> collector_options;
    bool want_ok;
    std::size_t want_requests;
    std::size_t want_spans;
  };
  const std::vector<Case> cases = {
      {"503 with Retry-After",
       {"--fail-status", "503", "--fail-count", "2", "--retry-after", "0"},
       true,
       3,
       2},
      {"429 backs off", {"--fail-status", "429", "--fail-count", "1"}, true, 2, 2},
      {"502", {"--fail-status", "502", "--fail-count", "1"}, true, 2, 2},
      {"504", {"--fail-status", "504", "--fail-count", "1"}, true, 2, 2},
      {"400 is final", {"--fail-status", "400", "--fail-count", "5"}, false, 1, 0},
      {"500 is final", {"--fail-status", "500", "--fail-count", "5"}, false, 1, 0},
      {"partial success is not retried", {"--reject", "1"}, true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanTracing clean;
    Collector collector(c.collector_options);
    OtlpOptions options;
    options.url = collector.url() + "/v1/traces";
    // A 10 ms first backoff keeps the retrying cases fast.
    options.retry_initial = std::chrono::milliseconds(10);
    OtlpHttpExporter exporter(options);
    auto status = exporter.Export(sampleSpans(), sampleResource(),
                                  Clock::now() + std::chrono::seconds(10), {});
    EXPECT_EQ(status.has_value(), c.want_ok) << (status ? "" : status.error().message);
    EXPECT_EQ(collector.Requests().size(), c.want_requests);
    EXPECT_EQ(collector.Spans().size(), c.want_spans);
  }
}

TEST(OtlpExportTest, RetryingStopsAtTheDeadline) {
  CleanTracing clean;
  // A Retry-After of 1 s cannot fit in the 300 ms deadline, so the exporter gives up after a
  // single request and reports the 503.
  Collector collector({"--fail-status", "503", "--fail-count", "1000", "--retry-after", "1"});
  OtlpOptions options;
  options.url = collector.url() + "/v1/traces";
  OtlpHttpExporter exporter(options);
  auto status = exporter.Export(sampleSpans(), sampleResource(),
                                Clock::now() + std::chrono::milliseconds(300), {});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("503"), std::string::npos) << status.error().message;
  EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST(OtlpExportTest, StopAbortsAnExportInFlight) {
  CleanTracing clean;
  // The collector holds each reply for 8 s, while the stop arrives after 100 ms.
  Collector collector({"--delay-ms", "8000"});
  OtlpOptions options;
  options.url = collector.url() + "/v1/traces";
  OtlpHttpExporter exporter(options);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto started = Clock::now();
  auto status = exporter.Export(sampleSpans(), sampleResource(),
                                Clock::now() + std::chrono::seconds(30), stop.get_token());
  ASSERT_FALSE(status);
  // The error text has to say "aborted", which tells a stop apart from a deadline or a transport
  // failure.
  EXPECT_NE(status.error().message.find("aborted"), std::string::npos) << status.error().message;
  // Far less than the collector's delay: the request did not run to its end.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
}

TEST(OtlpReplyTest, MalformedRepliesAreErrorsNotCrashes) {
  struct Case {
    std::string body;
    bool ok;
    std::int64_t rejected;
  };
  // An empty body is a valid reply with nothing rejected, one well-formed body reports its
  // rejected count, and every malformed body has to fail instead of crashing.
  const std::vector<Case> cases = {
      {"", true, 0},
      {std::string("\x0a\x04\x08\x05\x12\x00", 6), true, 5},
      {std::string("\x0a\x09\x08\x05", 4), false, 0},  // length past the end
      {std::string("\x0a\x02\x08", 3), false, 0},      // truncated varint
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11), false, 0},
      {std::string("\x0b", 1), false, 0},  // unknown wire type 3
  };
  for (const auto& c : cases) {
    auto reply = DecodeReplyProtobuf(c.body, false);
    EXPECT_EQ(reply.has_value(), c.ok) << Quote(c.body);
    if (reply) {
      EXPECT_EQ(reply->rejected_spans, c.rejected);
    }
  }
  // rejectedSpans arrives as a JSON string and has to be read as the integer 7.
  auto json = DecodeReplyJson(R"({"partialSuccess":{"rejectedSpans":"7","errorMessage":"m"}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->rejected_spans, 7);
  EXPECT_EQ(json->message, "m");
  EXPECT_FALSE(DecodeReplyJson("[1,"));
}

}  // namespace
}  // namespace quorlane::telemetry
