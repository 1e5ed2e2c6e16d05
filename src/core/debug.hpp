#pragma once
// Diagnostics. Debugf writes one line to standard error when QUORLANE_DEBUG was non-empty at
// process start, and costs a single branch otherwise. DebugLog appends a time-stamped line
// to /tmp/quorlane-hook-debug.log (hook processes and the token refresh loop).

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorlane::core {

bool DebugEnabled();
void WriteStderrLine(std::string_view line);  // one write; adds the newline when missing
void AppendDebugLog(std::string_view message);
inline constexpr const char* kDebugLogPath = "/tmp/quorlane-hook-debug.log";

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (!DebugEnabled()) return;
  WriteStderrLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void DebugLog(fmt::format_string<Args...> format, Args&&... args) {
  AppendDebugLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorlane::core
