// The Claude Code plug-in shipped beside the executable.

#include <filesystem>

#include "telemetry/tracing.hpp"

namespace quorlane::telemetry {

std::string PluginDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The kernel's link names the started file with every symbolic link already resolved,
  // so a program reached through a link looks beside the link's target.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  exe = fs::canonical(exe, ec);
  if (ec) return {};
  const fs::path dir = exe.parent_path() / "claude-plugin";
  if (!fs::is_directory(dir, ec)) return {};
  return dir.string();
}

}  // namespace quorlane::telemetry
