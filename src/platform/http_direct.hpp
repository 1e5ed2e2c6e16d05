#pragma once
// The HTTP client's own transport for requests that go straight to their peer: HTTP or
// HTTPS over TCP, or HTTP over a Unix socket, on Boost.Beast with our TLS settings and
// the statically linked OpenSSL. Long-running roles make all their usual requests through
// it, so libcurl and the libraries it pulls in (a second TLS stack, Kerberos, LDAP, ...)
// are never loaded into them; libcurl is kept for requests that go through a proxy.

#include <chrono>
#include <optional>
#include <string>

#include "platform/http_client.hpp"

namespace quorlane::http_detail {

struct Url {
  std::string scheme;     // lower case
  std::string userinfo;   // "user:password", still percent-encoded
  std::string host;       // without brackets; lower case
  std::string authority;  // host and port as written, for the Host header
  std::string port;       // explicit or the scheme's default
  std::string target;     // path and query, at least "/"
};

// Splits an absolute URL. Fails for other schemes than http and https as
// "unsupported protocol \"file\"", and for URLs without a host.
Result<Url> ParseUrl(const std::string& url);

// The absolute URL a Location header leads to from base.
std::string ResolveLocation(const std::string& base, const std::string& location);

// True when no proxy setting of the environment covers this URL, so it may be dialled
// directly. Any doubt (a proxy set and no plain no_proxy match) answers false.
bool ReachedDirectly(const Url& url, const std::string& unix_socket);

// One request and its response, without following redirects. The error is the cause only
// (the caller adds "Method \"url\": ").
Result<HttpResponse> Exchange(const HttpRequest& request, const Url& url,
                              std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace quorlane::http_detail
