#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorlane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Handler = std::function<Response(const Request&)>;

// A one-handler HTTP server on 127.0.0.1 or a Unix socket. Each connection is served on its
// own thread so a slow handler does not hold up others; all threads end with the server.
template <typename Protocol>
class TestServer {
 public:
  TestServer(typename Protocol::endpoint endpoint, Handler handler)
      : m_acceptor(m_io, endpoint), m_handler(std::move(handler)) {
    accept();
    m_thread = std::jthread([this] { m_io.run(); });
  }
  ~TestServer() {
    asio::post(m_io, [this] { m_acceptor.close(); });
    m_thread.join();
    std::lock_guard lock(m_mu);
    for (auto& worker : m_workers) worker.join();
  }
  unsigned short port() const requires std::is_same_v<Protocol, asio::ip::tcp> {
    return m_acceptor.local_endpoint().port();
  }
  Request last() {
    std::lock_guard lock(m_mu);
    return m_last;
  }

 private:
  void accept() {
    m_acceptor.async_accept([this](boost::system::error_code ec, typename Protocol::socket s) {
      if (ec) return;
      std::lock_guard lock(m_mu);
      m_workers.emplace_back([this, sock = std::move(s)]() mutable { serve(sock); });
      accept();
    });
  }
  void serve(typename Protocol::socket& sock) {
    beast::flat_buffer buffer;
    Request request;
    boost::system::error_code ec;
    http::read(sock, buffer, request, ec);
    if (ec) return;
    {
      std::lock_guard lock(m_mu);
      m_last = request;
    }
    Response response = m_handler(request);
    response.version(request.version());
    response.keep_alive(false);
    response.prepare_payload();
    http::write(sock, response, ec);
    sock.shutdown(Protocol::socket::shutdown_both, ec);
  }

  asio::io_context m_io;
  typename Protocol::acceptor m_acceptor;
  Handler m_handler;
  std::mutex m_mu;
  Request m_last;
  std::vector<std::jthread> m_workers;
  std::jthread m_thread;
};

using TcpServer = TestServer<asio::ip::tcp>;
using UnixServer = TestServer<asio::local::stream_protocol>;

asio::ip::tcp::endpoint loopback() {
  return {asio::ip::make_address("127.0.0.1"), 0};
}

Response reply(http::status status, std::string body) {
  Response response{status, 11};
  response.body() = std::move(body);
  return response;
}

std::string url(const TcpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(HttpClientTest, PostJsonSendsBodyAndBearerAndReadsReply) {
  TcpServer server(loopback(), [](const Request&) {
    Response response = reply(http::status::created, R"({"ok":true})");
    response.set("X-Reply", "yes");
    return response;
  });
  auto response = HttpPostJson(url(server, "/api/events"), R"({"a":1})", "tok123");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->headers["x-reply"], "yes");

  const Request seen = server.last();
  EXPECT_EQ(seen.method_string(), "POST");
  EXPECT_EQ(seen.target(), "/api/events");
  EXPECT_EQ(seen[http::field::content_type], "application/json");
  EXPECT_EQ(seen[http::field::authorization], "Bearer tok123");
  EXPECT_EQ(seen.body(), R"({"a":1})");
}

TEST(HttpClientTest, MethodsAndBodiesReachTheServerUnchanged) {
  struct Case {
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", ""},
      {"DELETE", ""},
      {"PUT", "put body"},
      {"PATCH", "{\"x\":2}"},
      {"POST", ""},                       // empty POST still sends Content-Length: 0
      {"POST", std::string(70000, 'b')},  // larger than curl's "Expect: 100-continue" limit
  };
  TcpServer server(loopback(), [](const Request&) { return reply(http::status::ok, "ok"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    HttpRequest request;
    request.method = c.method;
    request.url = url(server, "/m");
    request.body = c.body;
    auto response = HttpDo(request);
    ASSERT_TRUE(response) << response.error().message;
    const Request seen = server.last();
    EXPECT_EQ(seen.method_string(), c.method);
    EXPECT_EQ(seen.body(), c.body);
    EXPECT_EQ(seen.count(http::field::expect), 0u);
    // A body sent without a type must not be labelled as a form.
    EXPECT_EQ(seen.count(http::field::content_type), 0u);
  }
}

TEST(HttpClientTest, ErrorStatusIsAResponseNotAFailure) {
  TcpServer server(loopback(),
                   [](const Request&) { return reply(http::status::service_unavailable, "busy"); });
  auto response = HttpGet(url(server, "/x"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "busy");
}

TEST(HttpClientTest, UnixSocketCarriesTheRequest) {
  testing::TempDir dir;
  const std::string path = dir.file("control.sock");
  UnixServer server(asio::local::stream_protocol::endpoint(path), [](const Request& request) {
    return reply(http::status::ok, "panes for " + std::string(request.target()));
  });
  HttpRequest request;
  request.url = "http://localhost/panes";
  request.unix_socket = path;
  auto response = HttpDo(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "panes for /panes");
}

TEST(HttpClientTest, FailuresNameMethodUrlAndCause) {
  testing::TempDir dir;
  // A port that was just free: nothing listens there.
  unsigned short closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, loopback());
    closed_port = probe.local_endpoint().port();
  }
  struct Case {
    std::string name;
    HttpRequest request;
    std::string want_prefix;
    std::string want_cause;
  };
  auto request = [](std::string method, std::string url, std::string socket = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.unix_socket = std::move(socket);
    return r;
  };
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  const std::vector<Case> cases = {
      {"refused", request("POST", refused_url),
       "Post \"" + refused_url + "\": ", "connection refused"},
      {"missing socket", request("GET", "http://localhost/status", dir.file("none.sock")),
       "Get \"http://localhost/status\": ", "no such file or directory"},
      {"foreign scheme", request("GET", "file:///etc/hostname"),
       "Get \"file:///etc/hostname\": ", "file"},
      {"header injection",
       [&] {
         auto r = request("GET", refused_url);
         r.headers.emplace_back("X-Token", "a\r\nX-Admin: 1");
         return r;
       }(),
       "Get \"" + refused_url + "\": ", "invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = HttpDo(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message.rfind(c.want_prefix, 0), 0u) << response.error().message;
    EXPECT_NE(response.error().message.find(c.want_cause), std::string::npos)
        << response.error().message;
  }
}

TEST(HttpClientTest, TimeLimitEndsASlowRequest) {
  TcpServer server(loopback(), [](const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return reply(http::status::ok, "late");
  });
  auto response = HttpGet(url(server, "/slow"), "", std::chrono::milliseconds(100));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message.rfind("Get \"" + url(server, "/slow") + "\": ", 0), 0u);
  EXPECT_NE(response.error().message.find("imed out"), std::string::npos)
      << response.error().message;
}

TEST(HttpClientTest, RedirectToAnotherProtocolIsRefused) {
  TcpServer server(loopback(), [](const Request&) {
    Response response = reply(http::status::found, "");
    response.set(http::field::location, "file:///etc/passwd");
    return response;
  });
  auto response = HttpGet(url(server, "/r"));
  ASSERT_FALSE(response);
}

TEST(HttpClientTest, BodyLimitFailsOversizedReplies) {
  TcpServer server(loopback(),
                   [](const Request&) { return reply(http::status::ok, std::string(10000, 'z')); });
  HttpRequest request;
  request.url = url(server, "/big");
  request.max_body = 4096;
  auto response = HttpDo(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find("larger than 4096"), std::string::npos);
  request.max_body = 10000;
  ASSERT_TRUE(HttpDo(request));
}

// Job containers often set a proxy; our own machine must still be reached directly, and a
// password in a URL must not end up in an error text that gets logged.
TEST(HttpClientTest, LoopbackBypassesProxiesAndErrorsMaskPasswords) {
  TcpServer server(loopback(), [](const Request&) { return reply(http::status::ok, "direct"); });
  testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  auto response = HttpGet(url(server, "/p"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "direct");

  auto failed = HttpGet("http://user:s3cret@127.0.0.1:9/x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("s3cret"), std::string::npos) << failed.error().message;
  EXPECT_NE(failed.error().message.find("user:xxxxx@127.0.0.1:9"), std::string::npos);
}

// A redirecting server: requests for /final (under any directory) are echoed; every other
// request gets the status and Location of the current case.
TEST(HttpClientTest, RedirectsKeepOrChangeTheRequestAsBrowsersDo) {
  std::mutex mu;
  int status = 302;
  std::string location;
  TcpServer server(loopback(), [&](const Request& r) {
    const std::string target(r.target());
    if (target.find("/final") != std::string::npos) {
      return reply(http::status::ok, std::string(r.method_string()) + " " + target + " body=" +
                                         r.body() + " auth=" +
                                         std::string(r[http::field::authorization]));
    }
    std::lock_guard lock(mu);
    Response response = reply(static_cast<http::status>(status), "");
    response.set(http::field::location, location);
    return response;
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    int status;
    std::string method;
    std::string location;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"302 after POST continues with GET", 302, "POST", "/final", "GET /final body= auth=Bearer t"},
      {"303 continues with GET", 303, "PUT", "/final", "GET /final body= auth=Bearer t"},
      {"307 keeps method and body", 307, "POST", "/final", "POST /final body=payload auth=Bearer t"},
      {"relative location", 301, "GET", "final?x=1", "GET /dir/final?x=1 body= auth=Bearer t"},
      {"another host gets no credentials", 308, "POST", "http://localhost:" + port + "/final",
       "POST /final body=payload auth="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      status = c.status;
      location = c.location;
    }
    HttpRequest request;
    request.method = c.method;
    request.url = url(server, "/dir/start");
    request.body = c.method == "GET" ? "" : "payload";
    request.headers.emplace_back("Authorization", "Bearer t");
    auto response = HttpDo(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.want);
  }
  {
    std::lock_guard lock(mu);
    status = 302;
    location = "/again";
  }
  auto looping = HttpGet(url(server, "/again"));
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().message.find("after 10 redirects"), std::string::npos)
      << looping.error().message;
}

// An HTTPS server on 127.0.0.1 with a certificate of a CA made by the test; it answers every
// request with "secure".
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key)
      : m_ssl(asio::ssl::context::tls_server), m_acceptor(m_io, loopback()) {
    m_ssl.use_certificate_chain_file(cert);
    m_ssl.use_private_key_file(key, asio::ssl::context::pem);
    m_thread = std::jthread([this] { serve(); });
  }
  ~TlsServer() {
    // Wakes the blocked accept; the serving thread then ends and is joined.
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    m_thread.join();
  }
  unsigned short port() const { return m_acceptor.local_endpoint().port(); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(m_io);
      m_acceptor.accept(socket, ec);
      if (ec) return;
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), m_ssl);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // a client that refused our certificate
      beast::flat_buffer buffer;
      Request request;
      http::read(stream, buffer, request, ec);
      if (ec) continue;
      Response response = reply(http::status::ok, "secure");
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context m_io;
  asio::ssl::context m_ssl;
  asio::ip::tcp::acceptor m_acceptor;
  std::jthread m_thread;
};

TEST(HttpClientTest, HttpsTrustsOnlyCertificatesForTheHostDialled) {
  testing::TestCA ca("IP:127.0.0.1");
  ASSERT_TRUE(ca.ok());
  TlsServer server(ca.cert(), ca.key());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    std::string trust;
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted", ca.ca(), "https://127.0.0.1:" + port + "/x", true},
      {"name not on the certificate", ca.ca(), "https://localhost:" + port + "/x", false},
      {"unknown authority", "/dev/null", "https://127.0.0.1:" + port + "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv trust("SSL_CERT_FILE", c.trust);
    testing::ScopedEnv trust_dir("SSL_CERT_DIR", "/nonexistent");
    auto response = HttpGet(c.url, "", std::chrono::seconds(10));
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->body, "secure");
    } else {
      ASSERT_FALSE(response);
      EXPECT_NE(response.error().message.find("certificate"), std::string::npos)
          << response.error().message;
    }
  }
}

TEST(HttpClientTest, StopRequestEndsAWaitingRequest) {
  TcpServer server(loopback(), [](const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return reply(http::status::ok, "late");
  });
  std::stop_source stop;
  HttpRequest request;
  request.url = url(server, "/slow");
  request.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto response = HttpDo(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find("request aborted"), std::string::npos)
      << response.error().message;
}

// With a proxy set, other hosts are reached through it; no_proxy entries and our own
// machine are dialled directly.
TEST(HttpClientTest, ProxySettingsChooseTheRoute) {
  std::atomic<int> proxied{0};
  TcpServer proxy(loopback(), [&](const Request& r) {
    ++proxied;
    return reply(http::status::ok, "via proxy " + std::string(r.target()));
  });
  testing::ScopedEnv http_proxy("http_proxy", url(proxy, ""));
  testing::ScopedEnv upper_no_proxy("NO_PROXY", "");
  struct Case {
    std::string name;
    std::string no_proxy;
    bool through_proxy;
  };
  const std::vector<Case> cases = {
      {"proxied", "", true},
      {"listed domain", "example.org, .invalid", false},
      {"everything excluded", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv no_proxy("no_proxy", c.no_proxy);
    const int before = proxied;
    auto response = HttpGet("http://service.invalid/x", "", std::chrono::seconds(20));
    if (c.through_proxy) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->body, "via proxy http://service.invalid/x");
    } else {
      EXPECT_FALSE(response);  // dialled directly: the name does not resolve
      EXPECT_EQ(proxied, before);
    }
  }
}

TEST(HttpClientTest, ServiceURLPicksSchemeByHost) {
  struct Case {
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"localhost:8080", "http://localhost:8080/api"},
      {"localhostfoo:8080", "http://localhostfoo:8080/api"},  // the rule is a prefix
      {"127.0.0.1:9", "http://127.0.0.1:9/api"},
      {"live.example.dev", "https://live.example.dev/api"},
      {"my-localhost.dev", "https://my-localhost.dev/api"},
      {"LOCALHOST", "https://LOCALHOST/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceURL(c.host, "/api"), c.want) << c.host;
}

TEST(HttpClientTest, UrlEncodeKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f", "a%20b%26c%3Dd%2Fe%3Ff"},
      {"+%", "%2B%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncode(c.in), c.want) << c.in;
}

// Hooks start a process per agent event: the executable must not load libcurl at start.
TEST(HttpClientTest, ExecutableDoesNotLinkLibcurl) {
  const char* bin = std::getenv("QUORLANE_BIN");
  if (bin == nullptr || ::access(bin, X_OK) != 0) GTEST_SKIP() << "quorlane not built";
  RunOptions options;
  options.argv = {"ldd", bin};
  auto result = quorlane::Run(options);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->exit_code, 0) << result->err;
  // Nor anything that brings the shared OpenSSL next to the one linked in (libzip does).
  for (const char* library : {"libcurl", "libcrypto", "libssl", "libzip"}) {
    EXPECT_EQ(result->out.find(library), std::string::npos) << library << "\n" << result->out;
  }
}

}  // namespace
}  // namespace quorlane
