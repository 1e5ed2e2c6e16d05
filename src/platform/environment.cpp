/*
 * Keeps a mutex-guarded map of override values in front of the real process environment. Getenv
 * looks in the map under a shared lock and falls back to getenv; Setenv writes only the map;
 * SetProcessEnv drops the map entry and writes the real environment; CurrentEnvironment merges
 * both views, the map winning for any name in it.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace quorlane {
namespace {

struct Overrides {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> values;
};

// Built on first use, so processes that never set anything pay nothing at start.
Overrides& overrides() {
  static Overrides table;
  return table;
}

}  // namespace

std::string Getenv(const char* name) {
  Overrides& table = overrides();
  {
    std::shared_lock lock(table.mu);
    // The transparent std::less<> comparator lets the map be searched with a string_view, so no
    // std::string is built for the name.
    if (auto it = table.values.find(std::string_view(name)); it != table.values.end()) {
      return it->second;
    }
  }
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void Setenv(const std::string& name, const std::string& value) {
  Overrides& table = overrides();
  std::unique_lock lock(table.mu);
  table.values[name] = value;
}

void SetProcessEnv(const std::string& name, const std::optional<std::string>& value) {
  Overrides& table = overrides();
  std::unique_lock lock(table.mu);
  // Erasing first lets the new process value show through Getenv instead of an older override.
  table.values.erase(name);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::vector<std::string> CurrentEnvironment() {
  Overrides& table = overrides();
  std::shared_lock lock(table.mu);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // Names that have an override are skipped here and added from the map below, so each name
    // appears once; an entry without '=' counts as a name alone.
    if (!table.values.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : table.values) env.push_back(name + "=" + value);
  return env;
}

}  // namespace quorlane
