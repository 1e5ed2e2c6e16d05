#pragma once
// A thin HTTP client for the web service, the identity provider, the OTLP collector and the
// control socket. Requests that reach their peer directly run on our own transport (Beast
// and the linked-in OpenSSL); a request that a proxy setting (http_proxy, https_proxy,
// all_proxy, no_proxy) sends through a proxy goes to libcurl, loaded on first use, so no
// role pays for loading it unless it needs it. Certificate checks stay on; redirects are
// followed (at most 10, http and https only). Nothing is retried.

#include <chrono>
#include <cstddef>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quorlane {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http://host/path or https://...
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string unix_socket;               // dial this socket instead of TCP
  std::chrono::milliseconds timeout{0};  // whole request; 0: no limit
  std::size_t max_body = 0;              // longer bodies fail; 0: no limit
  std::stop_token stop;                  // a stop request aborts the transfer
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// The error reads like curl's: "Post \"http://x/y\": connection refused".
Result<HttpResponse> HttpDo(const HttpRequest& request);

// JSON helpers: set Content-Type application/json and, when token is non-empty,
// "Authorization: Bearer <token>".
Result<HttpResponse> HttpPostJson(const std::string& url, const std::string& json_body,
                                  const std::string& bearer = {},
                                  std::chrono::milliseconds timeout = {});
Result<HttpResponse> HttpGet(const std::string& url, const std::string& bearer = {},
                             std::chrono::milliseconds timeout = {});

// Hosts beginning "localhost" or "127.0.0.1" (case-sensitive prefix test) are local.
bool IsLocalHost(std::string_view host);

// "http" for local hosts, else "https", + "://" + host + path.
std::string ServiceURL(const std::string& host, const std::string& path);

// Percent-encodes a value for a URL query or a form body; RFC 3986 unreserved characters
// stay as they are.
std::string UrlEncode(std::string_view value);

}  // namespace quorlane
