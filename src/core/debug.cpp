#include "core/debug.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "platform/environment.hpp"

namespace quorlane::core {

bool DebugEnabled() {
  // Read once: the switch is fixed for the life of the process.
  static const bool enabled = !Getenv("QUORLANE_DEBUG").empty();
  return enabled;
}

void WriteStderrLine(std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  (void)!::write(2, text.data(), text.size());
}

void AppendDebugLog(std::string_view message) {
  // O_NOFOLLOW: a symbolic link planted in /tmp by another user cannot redirect the writes.
  const int fd = ::open(kDebugLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  timeval now {};
  ::gettimeofday(&now, nullptr);
  tm local {};
  ::localtime_r(&now.tv_sec, &local);
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} ", local.tm_hour, local.tm_min,
                                 local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  line.append(message);
  line += '\n';
  // One append-mode write per line, so lines of several processes never interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace quorlane::core
