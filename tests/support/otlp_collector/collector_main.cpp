// An OTLP/HTTP trace collector for tests, on 127.0.0.1 only. It decodes both encodings and
// keeps every span it receives; tests read them back with GET /spans and the request log
// with GET /requests.
//
//   otlp_collector --port-file FILE [--fail-status N --fail-count K [--retry-after S]]
//                  [--reject N] [--delay-ms MS]
//
// --fail-status answers the first K trace posts with status N (and Retry-After S when
// given) without keeping their spans; --reject reports N rejected spans in a partial-success
// reply; --delay-ms holds every trace reply back. SIGTERM or SIGINT stops it.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <zlib.h>

#include "support/otlp_collector/otlp_decode.hpp"
#include "telemetry/protobuf_wire.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using quorlane::Json;

namespace {

// Parsed command-line options; a zero value leaves an option off, and retry_after -1 means no
// Retry-After header.
struct Settings {
  std::string port_file;
  int fail_status = 0;
  int fail_count = 0;
  int retry_after = -1;
  int reject = 0;
  int delay_ms = 0;
};

// Shared by all connection threads; mu guards spans, requests and failed, which counts the trace
// posts answered with the configured failure.
struct State {
  std::mutex mu;
  Json spans = Json::array();
  Json requests = Json::array();
  int failed = 0;
};

// With error the body is a google.rpc.Status of code and message. Otherwise it is an export
// response whose field 1 wraps the rejected count and message, or empty when nothing is rejected.
// Example: rejected 3 gives field 1 holding {1: 3, 2: message}.
std::string protobufReply(bool error, int rejected, const std::string& message) {
  quorlane::telemetry::PbWriter out;
  if (error) {
    out.uint(1, 14);  // google.rpc.Status code UNAVAILABLE
    out.bytes(2, message);
    return out.take();
  }
  if (rejected == 0) return {};
  quorlane::telemetry::PbWriter partial;
  partial.uint(1, static_cast<std::uint64_t>(rejected));
  partial.bytes(2, message);
  out.bytes(1, partial.take());
  return out.take();
}

// Inflates a gzip body; nullopt when it is not valid gzip.
std::optional<std::string> gunzip(const std::string& data) {
  z_stream stream{};
  // 15 + 32 asks zlib for the largest window with automatic gzip or zlib header detection.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
  std::string out;
  char chunk[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  // Inflate runs until it stops returning Z_OK; only Z_STREAM_END counts as success, so truncated
  // input, which ends in Z_BUF_ERROR, gives nullopt.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - stream.avail_out);
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

// Logs each trace post, then answers with the configured failure, with 400 for an undecodable
// body, or with 200 after storing the spans. The reply encoding follows the request: JSON when
// Content-Type starts with application/json, protobuf otherwise.
http::response<http::string_body> handleTraces(const http::request<http::string_body>& request,
                                               const Settings& settings, State& state) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  const std::string type(request[http::field::content_type]);
  const bool json = type.starts_with("application/json");
  response.set(http::field::content_type, json ? "application/json" : "application/x-protobuf");

  Json logged = {{"contentType", type}, {"target", std::string(request.target())}};
  Json headers = Json::object();
  for (const auto& field : request) {
    std::string name(field.name_string());
    // Header names are lowercased so tests can look them up without caring about case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = std::string(field.value());
  }
  logged["headers"] = headers;

  // The lock is held for the rest of the handler, so concurrent posts are decoded and stored one
  // at a time and the failure count cannot be overrun.
  std::lock_guard lock(state.mu);
  // Example: --fail-status 503 --fail-count 2 answers the first two posts with 503 and keeps none
  // of their spans; the third is decoded normally. Failed posts still appear in the request log.
  if (settings.fail_status != 0 && state.failed < settings.fail_count) {
    ++state.failed;
    logged["status"] = settings.fail_status;
    state.requests.push_back(logged);
    response.result(static_cast<unsigned>(settings.fail_status));
    if (settings.retry_after >= 0) {
      response.set(http::field::retry_after, std::to_string(settings.retry_after));
    }
    response.body() = json ? R"({"code":14,"message":"collector busy"})"
                           : protobufReply(true, 0, "collector busy");
    return response;
  }
  std::string body = request.body();
  // Only an exact "gzip" Content-Encoding is inflated.
  if (request[http::field::content_encoding] == "gzip") {
    auto inflated = gunzip(body);
    body = inflated ? *inflated : std::string("\xff");  // undecodable either way
  }
  auto records = json ? quorlane::testing::DecodeTraceRequestJson(body)
                      : quorlane::testing::DecodeTraceRequestProtobuf(body);
  // Decoding is all or nothing: on any error none of the request's spans are stored.
  if (!records) {
    logged["status"] = 400;
    logged["error"] = records.error().message;
    state.requests.push_back(logged);
    response.result(http::status::bad_request);
    response.body() = json ? Json{{"code", 3}, {"message", records.error().message}}.dump()
                           : protobufReply(true, 0, records.error().message);
    return response;
  }
  for (auto& record : *records) {
    record["encoding"] = json ? "json" : "protobuf";
    state.spans.push_back(record);
  }
  logged["status"] = 200;
  logged["spans"] = records->size();
  state.requests.push_back(logged);
  if (settings.reject > 0) {
    response.body() = json ? Json{{"partialSuccess",
                                   {{"rejectedSpans", std::to_string(settings.reject)},
                                    {"errorMessage", "some spans rejected"}}}}
                                 .dump()
                           : protobufReply(false, settings.reject, "some spans rejected");
  } else {
    response.body() = json ? "{}" : "";
  }
  return response;
}

// Serves one connection on its own thread until the peer closes, an I/O error occurs or a request
// does not ask for keep-alive. Any other method or path gets 404 with an empty body.
void serve(asio::ip::tcp::socket socket, const Settings& settings, State& state) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    // Each request gets a fresh parser, while buffer persists so bytes read past one request feed
    // the next; bodies up to 64 MiB are accepted.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& request = parser.get();
    http::response<http::string_body> response{http::status::not_found, request.version()};
    if (request.method() == http::verb::post && request.target() == "/v1/traces") {
      // The delay happens before the lock is taken, so delayed replies on different connections
      // overlap instead of queuing.
      if (settings.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.delay_ms));
      }
      response = handleTraces(request, settings, state);
    } else if (request.method() == http::verb::get &&
               (request.target() == "/spans" || request.target() == "/requests")) {
      std::lock_guard lock(state.mu);
      response.result(http::status::ok);
      response.set(http::field::content_type, "application/json");
      response.body() = (request.target() == "/spans" ? state.spans : state.requests).dump();
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) return;
  }
}

// Every option takes a value, so a trailing option without one or any unknown option returns 2;
// --port-file is required.
int parseArgs(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return 2;
    const std::string value = argv[++i];
    if (arg == "--port-file") {
      settings.port_file = value;
    } else if (arg == "--fail-status") {
      settings.fail_status = std::stoi(value);
    } else if (arg == "--fail-count") {
      settings.fail_count = std::stoi(value);
    } else if (arg == "--retry-after") {
      settings.retry_after = std::stoi(value);
    } else if (arg == "--reject") {
      settings.reject = std::stoi(value);
    } else if (arg == "--delay-ms") {
      settings.delay_ms = std::stoi(value);
    } else {
      return 2;
    }
  }
  return settings.port_file.empty() ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (parseArgs(argc, argv, settings) != 0) {
    std::cerr << "usage: otlp_collector --port-file FILE [--fail-status N --fail-count K "
                 "[--retry-after S]] [--reject N] [--delay-ms MS]\n";
    return 2;
  }
  State state;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then published through the port file.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  {
    // Writing a temporary file and renaming it means a test polling for the port file never reads
    // it half written.
    const std::string tmp = settings.port_file + ".tmp";
    std::ofstream(tmp) << acceptor.local_endpoint().port() << "\n";
    std::rename(tmp.c_str(), settings.port_file.c_str());
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // Closing the acceptor makes the pending accept finish with an error, which ends the accept
  // chain, so io.run returns.
  signals.async_wait([&](auto, int) { acceptor.close(); });

  std::vector<std::jthread> workers;
  // accept re-arms itself after each connection and moves every accepted socket into a new thread
  // running serve; workers is touched only from the io thread.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      workers.emplace_back([&settings, &state, s = std::move(socket)]() mutable {
        serve(std::move(s), settings, state);
      });
      accept();
    });
  };
  accept();
  io.run();
  // Connections still open (idle keep-alive clients) must not hold the exit.
  std::_Exit(0);
}
