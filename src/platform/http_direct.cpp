/*
 * Sends one HTTP request and reads its response on a private io_context run on the calling thread,
 * without libcurl. ParseUrl splits the URL, and ReachedDirectly decides from the proxy environment
 * variables whether this transport may be used. Exchange then resolves the host on a detached
 * thread, builds the Beast request and runs the perform coroutine, which connects over a Unix
 * socket, plain TCP or TLS and hands the stream to converse for the write and the read. A deadline
 * timer and a stop callback both end the exchange by closing the open socket through
 * Conversation::cut, and the recorded phase turns a Boost error code into a message.
 */
#include "platform/http_direct.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/format.hpp"
#include "platform/tls.hpp"

namespace quorlane::http_detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Servers with many cookies send long headers; curl allows about this much too.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;

// Lowers byte by byte with std::tolower; the unsigned char cast keeps bytes above 0x7F from
// reaching tolower as negative values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "connection refused": system error texts in the lower case of our other messages.
std::string errorText(const boost::system::error_code& ec) {
  // Only the first character is lowered, so later capitals in the system text stay as written; an
  // empty message is returned unchanged.
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Control characters and spaces would let a URL add lines to the request.
bool printable(std::string_view text) {
  // Rejects every byte up to and including space (0x20), and DEL; bytes from 0x80 up pass, so
  // UTF-8 in a host or path is not refused here.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool isLoopbackHost(const std::string& host) {
  // Matches only the exact name localhost, any address text starting "127.", and the bracketless
  // ::1 as ParseUrl stores it; a name such as localhost.example does not match.
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// Returns the first listed variable with a non-empty value, so the lower-case name given first
// wins, and a variable set to an empty string counts as unset.
std::string envOf(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::string value = Getenv(name); !value.empty()) return value;
  }
  return {};
}

// Decodes %XX only when two hex digits follow; a stray "%" or a trailing "%4" is copied literally.
// Example: "p%40ss" gives "p@ss".
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// User and password are decoded separately and joined with one colon; userinfo without a colon
// gives "user:" with an empty password.
std::string basicCredentials(const std::string& userinfo) {
  const size_t colon = userinfo.find(':');
  const std::string plain =
      percentDecode(userinfo.substr(0, colon)) + ":" +
      (colon == std::string::npos ? "" : percentDecode(userinfo.substr(colon + 1)));
  // Base64 takes 4 characters per 3 input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes: "ab:cd" (5 bytes) needs 4*2+1 = 9, and the returned count 8 trims the
  // NUL.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

// Host names are looked up on a thread of their own, which is left behind when the deadline
// or a stop request comes first: a lookup cannot be interrupted.
Result<std::vector<tcp::endpoint>> resolve(const Url& url, Deadline deadline,
                                           const std::stop_token& stop) {
  const auto port = static_cast<unsigned short>(std::stoi(url.port));
  boost::system::error_code ec;
  // A literal IPv4 or IPv6 address needs no lookup and gives its single endpoint at once.
  const auto address = asio::ip::make_address(url.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<tcp::endpoint> found;
  };
  // Shared ownership lets the detached thread store its result after this function has already
  // returned on a time-out or stop; the last owner frees it.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = url.host, service = url.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    std::vector<tcp::endpoint> found;
    // A failed getaddrinfo leaves the list unwalked; only IPv4 and IPv6 entries are kept, each
    // copied byte for byte into an endpoint sized to its address length.
    for (addrinfo* ai = rc == 0 ? list : nullptr; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
      endpoint.resize(ai->ai_addrlen);
      found.push_back(endpoint);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->found = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  // Registered before the lock is taken: a stop already requested runs this at once.
  std::stop_callback wake(stop, [lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  // The predicate is rechecked on every wake-up, so spurious wake-ups are ignored; the stop
  // callback wakes the wait without setting done.
  auto ready = [&] { return lookup->done || stop.stop_requested(); };
  if (deadline) {
    lookup->cv.wait_until(lock, *deadline, ready);
  } else {
    lookup->cv.wait(lock, ready);
  }
  // Stop is tested before done, so a stop that arrives as the lookup finishes still reports an
  // abort. Exchange matches the text "timed out" exactly and rewrites it.
  if (stop.stop_requested()) return Fail("request aborted");
  if (!lookup->done) return Fail("timed out");
  if (lookup->rc != 0) {
    return Fail("could not resolve host " + Quote(url.host) + ": " +
                lower(::gai_strerror(lookup->rc)));
  }
  // getaddrinfo can succeed with only non-IP families, which leaves nothing to dial.
  if (lookup->found.empty()) return Fail("could not resolve host " + Quote(url.host));
  return std::move(lookup->found);
}

// How far perform got when c.ec was set; Exchange uses it to prefix the error, as in "connect:
// connection refused".
enum class Phase { Connect, Handshake, Write, Read };

// Everything one exchange shares between its coroutine, its timer and a stop request; all
// of them run on the thread that called Exchange.
struct Conversation {
  asio::io_context io;
  http::request<http::string_body> request;
  http::response_parser<http::string_body> parser;
  Phase phase = Phase::Connect;
  boost::system::error_code ec;
  std::string failure;        // set instead of ec for failures with their own text
  std::function<void()> cut;  // closes the open socket, ending any pending operation
  // Set by the co_spawn completion handler; from then on interrupt does nothing.
  bool finished = false;
  bool timed_out = false;
  bool aborted = false;

  // A time-out or stop that comes after the exchange ended changes nothing.
  void interrupt(bool& why) {
    // Timer, stop and coroutine all run on one thread, so finished cannot change between this test
    // and the call to cut.
    if (finished) return;
    why = true;
    if (cut) cut();
  }
};

// Clears the cut function before the socket it closes goes away.
struct CutGuard {
  // Each guard is declared after the socket or stream it protects, so it is destroyed first and no
  // later interrupt closes a destroyed socket.
  std::function<void()>& cut;
  ~CutGuard() { cut = nullptr; }
};

template <typename Stream>
asio::awaitable<void> converse(Stream& stream, Conversation& c) {
  // Errors land in c.ec rather than being thrown, so each step tests c.ec and returns early.
  auto token = asio::redirect_error(asio::use_awaitable, c.ec);
  // The phase is set before each operation so that a failure names the step that was running.
  c.phase = Phase::Write;
  co_await http::async_write(stream, c.request, token);
  if (c.ec) co_return;
  c.phase = Phase::Read;
  beast::flat_buffer buffer;
  co_await http::async_read(stream, buffer, c.parser, token);
  // Many HTTPS servers close without a TLS close_notify; that ends a body that runs to the
  // end of the stream as well as a plain close would.
  if (c.ec == asio::ssl::error::stream_truncated && c.parser.is_header_done()) {
    boost::system::error_code eof;
    if (!c.parser.is_done() && c.parser.need_eof()) c.parser.put_eof(eof);
    if (c.parser.is_done()) c.ec = {};
  }
}

asio::awaitable<void> connectTcp(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                 Conversation& c) {
  // async_connect tries the endpoints in resolver order and stops at the first that accepts; when
  // none does, c.ec holds the failure.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, c.ec));
  if (c.ec) co_return;
  boost::system::error_code ignored;
  // Disabling Nagle sends the small request without delay; failure to set the option is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> perform(Conversation& c, const Url& url, const std::string& unix_socket,
                              const std::vector<tcp::endpoint>& endpoints) {
  // A Unix socket, when given, takes precedence over the URL's scheme and host: plain HTTP goes
  // over that socket and endpoints is empty.
  if (!unix_socket.empty()) {
    asio::local::stream_protocol::socket socket(c.io);
    c.cut = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    CutGuard guard{c.cut};
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(unix_socket),
                                  asio::redirect_error(asio::use_awaitable, c.ec));
    if (!c.ec) co_await converse(socket, c);
  } else if (url.scheme == "https") {
    // A fresh TLS context per request; when tls::ConfigureClient fails, its text is returned
    // without any connection being opened.
    asio::ssl::context context(asio::ssl::context::tls_client);
    if (auto configured = tls::ConfigureClient(context.native_handle()); !configured) {
      c.failure = configured.error().message;
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(c.io, context);
    tls::ExpectPeer(stream.native_handle(), url.host);
    c.cut = [&stream] {
      boost::system::error_code ignored;
      // Closing the TCP layer under the TLS stream ends a pending connect, handshake, read or
      // write.
      stream.next_layer().close(ignored);
    };
    CutGuard guard{c.cut};
    co_await connectTcp(stream.next_layer(), endpoints, c);
    if (c.ec) co_return;
    c.phase = Phase::Handshake;
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, c.ec));
    if (c.ec) {
      // After a time-out or stop the close caused this error, so the interrupt reason is reported
      // instead of a handshake diagnosis.
      if (!c.timed_out && !c.aborted) {
        c.failure = tls::HandshakeFailure(stream.native_handle(), errorText(c.ec));
      }
      co_return;
    }
    co_await converse(stream, c);
  } else {
    tcp::socket socket(c.io);
    c.cut = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    CutGuard guard{c.cut};
    co_await connectTcp(socket, endpoints, c);
    if (!c.ec) co_await converse(socket, c);
  }
}

// Builds an HTTP/1.1 request: Host carries the authority as written, port included; caller headers
// are copied in order with their case, and defaults fill Accept and Authorization only when the
// caller gave neither in any letter case.
void buildRequest(const HttpRequest& in, const Url& url, http::request<http::string_body>& out) {
  const std::string method = in.method.empty() ? "GET" : in.method;
  out.version(11);
  // Known verbs use Beast's enum; any other method name is sent as its text.
  if (const auto verb = http::string_to_verb(method); verb != http::verb::unknown) {
    out.method(verb);
  } else {
    out.method_string(method);
  }
  out.target(url.target);
  out.set(http::field::host, url.authority);
  bool accept = false, authorization = false;
  for (const auto& [name, value] : in.headers) {
    const std::string key = lower(name);
    accept = accept || key == "accept";
    authorization = authorization || key == "authorization";
    out.insert(name, value);
  }
  if (!accept) out.set(http::field::accept, "*/*");
  // Credentials from the URL never override an explicit Authorization header.
  if (!authorization && !url.userinfo.empty()) {
    out.set(http::field::authorization, basicCredentials(url.userinfo));
  }
  // One request per connection: nothing is pooled between requests.
  out.set(http::field::connection, "close");
  // GET and HEAD never carry a body, even when one is given; for other methods prepare_payload
  // sets Content-Length from the body, 0 when it is empty.
  if (method != "GET" && method != "HEAD") {
    out.body() = in.body;
    out.prepare_payload();
  }
}

}  // namespace

Result<Url> ParseUrl(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos) return Fail("malformed URL");
  Url url;
  url.scheme = lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail("unsupported protocol " + Quote(url.scheme));
  }
  const size_t start = sep + 3;
  const size_t end = text.find_first_of("/?#", start);
  std::string authority =
      text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string target = end == std::string::npos ? "" : text.substr(end);
  if (const size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  // The last @ splits userinfo from the host, so an unencoded @ in the password stays in userinfo.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    url.userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
  }
  if (!printable(authority) || !printable(target)) return Fail("malformed URL");
  std::string host, port;
  // A bracketed IPv6 literal: the host is stored without brackets and only ":port" may follow, as
  // in [::1]:8080.
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return Fail("malformed URL");
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return Fail("malformed URL");
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (host.empty()) return Fail("no host in URL");
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  // At most five digits keeps stoi within int range; 0 and values above 65535 are refused.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) == 0 || std::stoi(port) > 65535) {
    return Fail("bad port " + Quote(port));
  }
  // Only the host is lowered, for resolving and proxy matching; authority keeps the written case
  // for the Host header.
  url.host = lower(host);
  url.authority = authority;
  url.port = port;
  url.target = target;
  return url;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
  const size_t scheme_end = location.find(':');
  const size_t first_special = location.find_first_of("/?#");
  // A colon before any /, ? or # marks a scheme, so "mailto:x" is returned untouched while "a/b:c"
  // is relative.
  if (scheme_end != std::string::npos && scheme_end > 0 &&
      (first_special == std::string::npos || scheme_end < first_special)) {
    return location;  // absolute, whatever its scheme: the caller checks it
  }
  const size_t sep = base.find("://");
  const std::string scheme = base.substr(0, sep);
  if (location.starts_with("//")) return scheme + ":" + location;
  const size_t path_start = base.find_first_of("/?#", sep + 3);
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path.resize(std::min(path.find_first_of("?#"), path.size()));
  if (location.starts_with("?")) return origin + path + location;
  // A relative path replaces everything after the last slash of the base path.
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool ReachedDirectly(const Url& url, const std::string& unix_socket) {
  // A Unix socket or our own machine is never reached through a proxy.
  if (!unix_socket.empty() || isLoopbackHost(url.host)) return true;
  // The variable is chosen by scheme, with all_proxy as fallback; when none is set every host is
  // direct.
  std::string proxy = url.scheme == "https" ? envOf({"https_proxy", "HTTPS_PROXY"})
                                            : envOf({"http_proxy", "HTTP_PROXY"});
  if (proxy.empty()) proxy = envOf({"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return true;
  const std::string no_proxy = envOf({"no_proxy", "NO_PROXY"});
  size_t at = 0;
  while (at < no_proxy.size()) {
    // Entries are split at commas or spaces; consecutive separators leave empty entries, which are
    // skipped.
    size_t end = no_proxy.find_first_of(", ", at);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = lower(no_proxy.substr(at, end - at));
    at = end + 1;
    if (entry == "*") return true;
    while (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (url.host == entry || url.host.ends_with("." + entry)) return true;
  }
  return false;
}

// Resolves first unless a Unix socket is used, then runs the exchange on a private io_context on
// this thread; io.run returns once the coroutine has completed and the timer has fired or been
// cancelled.
Result<HttpResponse> Exchange(const HttpRequest& request, const Url& url, Deadline deadline) {
  std::vector<tcp::endpoint> endpoints;
  if (request.unix_socket.empty()) {
    auto found = resolve(url, deadline, request.stop);
    if (!found) {
      // resolve reports only "timed out"; this message names the request's configured time-out
      // instead.
      if (found.error().message == "timed out") {
        return Fail("request timed out after " + std::to_string(request.timeout.count()) + " ms");
      }
      return tl::unexpected(found.error());
    }
    endpoints = std::move(*found);
  }

  Conversation c;
  buildRequest(request, url, c.request);
  c.parser.header_limit(kHeaderLimit);
  // A max_body of 0 means no limit and maps to the largest count Beast accepts.
  c.parser.body_limit(request.max_body != 0 ? request.max_body
                                            : std::numeric_limits<std::uint64_t>::max());
  // A HEAD response carries no body even when it sends Content-Length, so the parser must not wait
  // for one.
  if (c.request.method() == http::verb::head) c.parser.skip(true);

  asio::steady_timer timer(c.io);
  std::string crashed;
  asio::co_spawn(c.io, perform(c, url, request.unix_socket, endpoints),
                 [&](std::exception_ptr error) {
                   c.finished = true;
                   timer.cancel();
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     crashed = e.what();
                   }
                 });
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([&](boost::system::error_code ec) {
      // A cancelled wait arrives with operation_aborted and does nothing; only a real expiry
      // interrupts.
      if (!ec) c.interrupt(c.timed_out);
    });
  }
  // The stop callback may run on another thread, so it only posts the interrupt to the io_context,
  // where it runs on the same thread as the coroutine.
  std::stop_callback on_stop(request.stop,
                             [&] { asio::post(c.io, [&] { c.interrupt(c.aborted); }); });
  c.io.run();

  // Interrupts are tested before c.ec: closing the socket leaves an operation error in c.ec that
  // would otherwise hide the real cause.
  if (c.timed_out) {
    return Fail("request timed out after " + std::to_string(request.timeout.count()) + " ms");
  }
  if (c.aborted) return Fail("request aborted");
  if (!crashed.empty()) return Fail(crashed);
  if (!c.failure.empty()) return Fail(c.failure);
  if (c.ec) {
    switch (c.phase) {
      case Phase::Connect:
        return Fail("connect: " + errorText(c.ec));
      case Phase::Handshake:
        return Fail("tls handshake: " + errorText(c.ec));
      case Phase::Write:
        return Fail("send request: " + errorText(c.ec));
      case Phase::Read:
        if (c.ec == http::error::body_limit) {
          return Fail("response body larger than " + std::to_string(request.max_body) + " bytes");
        }
        // The server closed the connection before sending any byte of a response.
        if (c.ec == http::error::end_of_stream && !c.parser.got_some()) {
          return Fail("empty reply from server");
        }
        return Fail("read response: " + errorText(c.ec));
    }
  }

  auto& message = c.parser.get();
  HttpResponse response;
  response.status = static_cast<long>(message.result_int());
  // Field names are lowered and repeated fields joined in arrival order: two Set-Cookie fields a=1
  // and b=2 give "a=1, b=2".
  for (const auto& field : message) {
    std::string name = lower(std::string(field.name_string()));
    auto [it, inserted] = response.headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());  // repeated headers join
  }
  response.body = std::move(message.body());
  return response;
}

}  // namespace quorlane::http_detail
