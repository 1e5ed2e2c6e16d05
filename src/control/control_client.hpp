#pragma once
// The control API's client for other processes (hooks, the MCP server, one-shot commands):
// one request per call over the Unix-domain socket, the reply body as text whatever the
// status code. An unreachable or hung orchestrator gives "control server unavailable: ...".

#include <chrono>
#include <string>

#include "platform/error.hpp"

namespace quorlane::control {

inline constexpr std::chrono::milliseconds kControlTimeout = std::chrono::seconds(5);

// path is the API path with its query already escaped, e.g. "/restart-claude?clearContext=true".
Result<std::string> ControlHTTPRequest(const std::string& socketPath, const std::string& method,
                                       const std::string& path);

// Sends body with "Content-Type: application/json".
Result<std::string> ControlHTTPRequestWithBody(const std::string& socketPath,
                                               const std::string& method, const std::string& path,
                                               const std::string& body);

// Both of the above, with the time limit given (the whole exchange).
Result<std::string> controlRequest(const std::string& socketPath, const std::string& method,
                                   const std::string& path, const std::string* body,
                                   std::chrono::milliseconds timeout);

}  // namespace quorlane::control
