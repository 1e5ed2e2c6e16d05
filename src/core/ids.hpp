#pragma once
// Service host and URL rules, project name and owner, session ids, UUIDs, free ports.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace quorlane::core {

// Used when neither ORVANTA_SERVER nor ORVANT_SERVER is set.
inline constexpr const char* kDefaultServerHost = "live.orvanta.dev";

// ORVANTA_SERVER, else ORVANT_SERVER, else the default host.
std::string GetServerHost();

using ::quorlane::IsLocalHost;

// "http" for a local host, else "https".
std::string SchemeFor(std::string_view host);

// http://host/live/id for a local host; https://host-without-port/live/id otherwise.
std::string BuildViewerURL(std::string_view server_host, std::string_view broadcast_id);

std::string GetProjectName();
std::string GetProjectOwner();

// The last path segment of an http(s) URL, else the trimmed text.
std::string ExtractSessionID(std::string_view input);

// 8 characters of a-z0-9.
std::string GenerateSessionID();
std::string GenerateUUIDv4();
bool IsUUIDv4(std::string_view text);

Result<int> FindFreePort();

// The entries that do not begin with name + "=".
std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view name);

bool FileExists(const std::string& path);

}  // namespace quorlane::core
