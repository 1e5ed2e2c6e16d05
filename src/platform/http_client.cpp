#include "platform/http_client.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "platform/format.hpp"
#include "platform/http_direct.hpp"

namespace quorlane {
namespace {

// Same limit as the CURLOPT_MAXREDIRS value set in curlDo, so both paths follow at most ten
// redirects.
constexpr int kMaxRedirects = 10;

// The libcurl entry points we use, resolved once on the first request. Hook processes start
// once per agent event, so libcurl (and the TLS library behind it) must not load before
// a request is actually made.
struct CurlApi {
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  // Set when loading or initialising fails; easy_init is then left null, which is the sign curlDo
  // checks.
  std::string load_error;
};

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("libcurl lacks ") + name;
    return false;
  }
  // dlsym returns void*; the cast gives the typed function pointer the field holds.
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

const CurlApi& curlApi() {
  static CurlApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_LOCAL keeps libcurl's symbols out of the global namespace; the handle is never closed,
    // so the resolved pointers stay valid for the life of the process.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      api.load_error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return;
    }
    std::string& err = api.load_error;
    const bool ok = resolve(handle, "curl_easy_init", api.easy_init, err) &&
                    resolve(handle, "curl_easy_setopt", api.easy_setopt, err) &&
                    resolve(handle, "curl_easy_perform", api.easy_perform, err) &&
                    resolve(handle, "curl_easy_getinfo", api.easy_getinfo, err) &&
                    resolve(handle, "curl_easy_cleanup", api.easy_cleanup, err) &&
                    resolve(handle, "curl_easy_strerror", api.easy_strerror, err) &&
                    resolve(handle, "curl_slist_append", api.slist_append, err) &&
                    resolve(handle, "curl_slist_free_all", api.slist_free_all, err) &&
                    resolve(handle, "curl_global_init", api.global_init, err);
    if (!ok) {
      // A partly resolved table is marked unusable as a whole by clearing easy_init, the one field
      // curlDo tests.
      api.easy_init = nullptr;
      return;
    }
    // curl_global_init is not thread-safe; call_once makes it happen exactly once.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      api.easy_init = nullptr;
      api.load_error = "libcurl initialisation failed";
    }
  });
  return api;
}

// Method as it appears at the start of error texts: "Get", "Post", "Delete".
std::string methodWord(const std::string& method) {
  // "POST" gives "Post", "delete" gives "Delete", and an empty method gives "Get".
  std::string word;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    word += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return word.empty() ? "Get" : word;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Transfer {
  HttpResponse response;
  // Zero means no limit on the body size.
  std::size_t max_body = 0;
  bool body_too_large = false;
  // Copied from the request so the progress callback can see a stop request during the transfer.
  std::stop_token stop;
};

// curl calls this often while sending or receiving and about once a second while waiting.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // curlDo reports as "request aborted".
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // With max_body 10, 8 bytes held and a 4-byte chunk, 12 > 10 stops the transfer before anything
  // of the chunk is kept.
  if (transfer->max_body != 0 && transfer->response.body.size() + n > transfer->max_body) {
    transfer->body_too_large = true;
    return 0;  // makes curl stop with a write error
  }
  transfer->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or "100 Continue"): only the last response counts.
    transfer->response.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the empty line that ends the headers, are ignored.
  if (colon == std::string_view::npos) return n;
  std::string name = lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto [it, inserted] = transfer->response.headers.emplace(name, std::string(value));
  // Two "Set-Cookie: a" and "Set-Cookie: b" lines end up as "a, b" under the lower-cased name.
  if (!inserted) it->second += ", " + std::string(value);  // repeated headers join as one
  return n;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    // Compares case-insensitively; the name passed in must already be lower case.
    if (lower(key) == name) return true;
  }
  return false;
}

// The reason of a failed transfer, worded for people: the OS error for a refused or
// missing peer, else curl's own detail.
std::string failureText(const CurlApi& curl, CURL* easy, CURLcode code, const char* detail) {
  if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    // A refused connection comes out as "connect: connection refused", the OS message in lower
    // case.
    if (os_errno != 0) return "connect: " + lower(std::strerror(static_cast<int>(os_errno)));
  }
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl.easy_strerror(code);
}

// The URL as errors show it: a password in the user part is masked.
std::string redacted(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const std::size_t end = url.find_first_of("/?#", start + 3);
  const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// A request through a proxy, left to libcurl with everything it knows of proxies.
Result<HttpResponse> curlDo(const HttpRequest& request, const std::string& prefix) {
  const CurlApi& curl = curlApi();
  if (curl.easy_init == nullptr) return Fail(prefix + curl.load_error);

  CURL* easy = curl.easy_init();
  if (easy == nullptr) return Fail(prefix + "cannot create a curl handle");

  Transfer transfer;
  transfer.max_body = request.max_body;
  transfer.stop = request.stop;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Without this libcurl may use signals for its timeouts, which do not mix with several threads.
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  // Only web protocols, also after redirects: a URL taken from a reply can never make us
  // read a local file or speak another protocol.
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (request.timeout.count() > 0) {
    // A zero or negative timeout sets no limit here; HttpDo therefore passes at least 1 ms when a
    // deadline exists.
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.stop.stop_possible()) {
    // A request already stopped costs no network work; the handle is freed before returning.
    if (request.stop.stop_requested()) {
      curl.easy_cleanup(easy);
      return Fail(prefix + "request aborted");
    }
    curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET") {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // libcurl keeps only the pointer, so request.body must stay alive until easy_perform returns,
    // which it does as a const reference held by the caller.
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS makes libcurl send a POST; for other methods such as PUT or DELETE the verb is
    // replaced while the body stays.
    if (method != "POST") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : request.headers) {
    headers = curl.slist_append(headers, (name + ": " + value).c_str());
  }
  // curl would otherwise wait a second for "100 Continue" before sending larger bodies.
  if (!hasHeader(request, "expect")) headers = curl.slist_append(headers, "Expect:");
  if (method != "GET" && method != "HEAD" && !hasHeader(request, "content-type")) {
    // Without this curl labels every body as a form.
    headers = curl.slist_append(headers, "Content-Type:");
  }
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl.easy_perform(easy);
  Result<HttpResponse> result;
  if (code == CURLE_OK) {
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // Headers and body were filled in by the callbacks; only the status needs to be read from the
    // handle.
    result = std::move(transfer.response);
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    result = Fail(prefix + "request aborted");
  } else if (transfer.body_too_large) {
    result =
        Fail(prefix + "response body larger than " + std::to_string(request.max_body) + " bytes");
  } else {
    result = Fail(prefix + failureText(curl, easy, code, detail));
  }
  // The header list must outlive easy_perform, so it is freed only here, after the transfer.
  curl.slist_free_all(headers);
  curl.easy_cleanup(easy);
  return result;
}

bool isRedirect(long status) {
  // Only these statuses are followed; 304 and other 3xx replies come back as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void dropHeaders(HttpRequest& request, std::initializer_list<std::string_view> names) {
  // The listed names must be lower case; header names in the request match in any case.
  std::erase_if(request.headers, [&](const auto& header) {
    const std::string key = lower(header.first);
    return std::find(names.begin(), names.end(), key) != names.end();
  });
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& request) {
  // Built once from the first URL, so an error after a redirect still names the URL the caller
  // asked for.
  const std::string prefix = methodWord(request.method) + " \"" + redacted(request.url) + "\": ";
  for (const auto& [name, value] : request.headers) {
    // A line break inside a header would let its value add headers of its own.
    if (name.empty() || name.find_first_of(":\r\n", 0) != std::string::npos ||
        name.find('\0') != std::string::npos ||
        value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Fail(prefix + "invalid header " + Quote(name));
    }
  }
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!request.body.empty() && (method == "GET" || method == "HEAD")) {
    return Fail(prefix + "a " + method + " request carries no body");
  }
  if (request.stop.stop_requested()) return Fail(prefix + "request aborted");

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline for every hop: a 5 s timeout split over two redirects leaves the last hop only
  // what is left of the 5 s.
  if (request.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + request.timeout;
  // hop starts as a copy of the request and is changed in place on each redirect, so a header
  // dropped once stays dropped for later hops.
  HttpRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    auto url = http_detail::ParseUrl(hop.url);
    if (!url) return Fail(prefix + url.error().message);
    if (!http_detail::ReachedDirectly(*url, hop.unix_socket)) {
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        // At least 1 ms, because zero would turn the limit off in curlDo.
        hop.timeout = std::max(left, std::chrono::milliseconds(1));
      }
      return curlDo(hop, prefix);  // libcurl follows any further redirects itself
    }
    auto response = http_detail::Exchange(hop, *url, deadline);
    if (!response) return Fail(prefix + response.error().message);
    const auto location = response->headers.find("location");
    // A redirect status without a Location header is returned to the caller like any other reply.
    if (!isRedirect(response->status) || location == response->headers.end()) return response;
    // The first request counts as 0, so up to ten redirects are followed and an eleventh redirect
    // reply fails.
    if (redirects == kMaxRedirects) {
      return Fail(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    const std::string next = http_detail::ResolveLocation(hop.url, location->second);
    auto next_url = http_detail::ParseUrl(next);
    if (!next_url) return Fail(prefix + "redirect to " + Quote(redacted(next)) + ": " +
                               next_url.error().message);
    // Credentials are for the host they were given for, never for where it sends us.
    if (next_url->scheme != url->scheme || next_url->host != url->host ||
        next_url->port != url->port) {
      dropHeaders(hop, {"authorization", "cookie"});
    }
    // As browsers do: 303 always, and 301 and 302 after a POST, continue with a GET.
    const std::string current = hop.method.empty() ? "GET" : hop.method;
    // A HEAD stays a HEAD after 303, and 307 and 308 always keep the method and body.
    if ((response->status == 303 && current != "HEAD") ||
        ((response->status == 301 || response->status == 302) && current == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      dropHeaders(hop, {"content-type", "content-length"});
    }
    hop.url = next;
  }
}

Result<HttpResponse> HttpPostJson(const std::string& url, const std::string& json_body,
                                  const std::string& bearer, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = json_body;
  request.timeout = timeout;
  request.headers.emplace_back("Content-Type", "application/json");
  // An empty bearer sends no Authorization header at all.
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  return HttpDo(request);
}

Result<HttpResponse> HttpGet(const std::string& url, const std::string& bearer,
                             std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  return HttpDo(request);
}

bool IsLocalHost(std::string_view host) {
  return host.starts_with("localhost") || host.starts_with("127.0.0.1");
}

std::string ServiceURL(const std::string& host, const std::string& path) {
  return std::string(IsLocalHost(host) ? "http" : "https") + "://" + host + path;
}

std::string UrlEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Only letters, digits and "-._~" stay as they are; every other byte, including each byte of a
    // multi-byte UTF-8 character, becomes %XX.
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // The high and low four bits pick the two upper-case hex digits: a space (0x20) becomes
      // "%20", "/" becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace quorlane
