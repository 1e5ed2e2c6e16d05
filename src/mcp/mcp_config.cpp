/*
 * Adds or removes entries under mcpServers in the project's .mcp.json while carrying over the rest
 * of the file. Both functions read and parse the file, edit the parsed object in place and write
 * it back through writeConfig.
 */
#include "mcp/mcp_config.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace quorlane::mcp {
namespace {

std::string configPath(const std::string& dir) {
  // An empty dir leaves the bare file name, which resolves against the current working directory.
  return dir.empty() ? std::string(kMCPConfigFile) : JoinPath(dir, kMCPConfigFile);
}

// Objects are nlohmann::json (std::map), so every object comes out in ascending byte order.
Status writeConfig(const std::string& path, const Json& config) {
  return WriteFileAtomic(path, DumpJson(config, 2), 0644);
}

}  // namespace

Status InjectPluginMCP(const std::string& name, const std::string& executable,
                       const std::optional<std::map<std::string, std::string>>& env,
                       const std::string& dir) {
  const std::string path = configPath(dir);
  Json config = Json::object();
  // A missing, unreadable or unparsable file, or one whose top level is not an object, is replaced
  // by a fresh empty object.
  if (auto text = ReadFile(path)) {
    if (auto parsed = ParseJson(*text); parsed && parsed->is_object()) config = std::move(*parsed);
  }
  if (!config.contains("mcpServers") || !config["mcpServers"].is_object()) {
    config["mcpServers"] = Json::object();
  }
  Json entry = Json::object();
  entry["command"] = executable;
  entry["args"] = Json::array({"mcp", "serve", "--plugin", name});
  entry["env"] = env ? Json(*env) : Json(nullptr);
  // Any earlier entry under the same name is replaced whole, not merged.
  config["mcpServers"][name] = std::move(entry);
  return writeConfig(path, config);
}

void RemoveMCPConfig(const std::string& dir) {
  const std::string path = configPath(dir);
  auto text = ReadFile(path);
  // A missing file, unparsable text, a non-object top level or an absent or non-object mcpServers
  // all return without writing anything.
  if (!text) return;
  auto parsed = ParseJson(*text);
  if (!parsed || !parsed->is_object()) return;
  Json& config = *parsed;
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object()) return;
  servers->erase("quorlane");
  if (servers->empty()) config.erase("mcpServers");
  (void)writeConfig(path, config);
}

}  // namespace quorlane::mcp
