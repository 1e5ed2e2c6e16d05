#include "control/control_client.hpp"

#include <algorithm>

#include "platform/http_client.hpp"

namespace quorlane::control {
namespace {

// An HTTP method is a token: visible characters other than separators.
bool validMethod(const std::string& method) {
  // An empty method is rejected. "GET" passes, while "GE T" fails on the space and "GET/" fails on
  // the separator.
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

bool validPath(const std::string& path) {
  return std::none_of(path.begin(), path.end(),
                      [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

Result<std::string> controlRequest(const std::string& socketPath, const std::string& method,
                                   const std::string& path, const std::string* body,
                                   std::chrono::milliseconds timeout) {
  if (!validMethod(method)) return Fail("net/http: invalid method " + method);
  if (!validPath(path))
    return Fail("parse \"http://localhost" + path + "\": invalid character in URL");
  HttpRequest request;
  request.method = method;
  // The socket path set next decides where the request goes; "localhost" only completes the URL.
  request.url = "http://localhost" + path;
  request.unix_socket = socketPath;
  request.timeout = timeout;
  // A null body sends neither body nor Content-Type, while an empty string still gets the header.
  if (body != nullptr) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto response = HttpDo(request);
  // Only a failed exchange becomes an error; a 4xx or 5xx reply returns its body as a success.
  if (!response) return FailWrap("control server unavailable", response.error());
  return std::move(response->body);
}

Result<std::string> ControlHTTPRequest(const std::string& socketPath, const std::string& method,
                                       const std::string& path) {
  return controlRequest(socketPath, method, path, nullptr, kControlTimeout);
}

Result<std::string> ControlHTTPRequestWithBody(const std::string& socketPath,
                                               const std::string& method, const std::string& path,
                                               const std::string& body) {
  return controlRequest(socketPath, method, path, &body, kControlTimeout);
}

}  // namespace quorlane::control
