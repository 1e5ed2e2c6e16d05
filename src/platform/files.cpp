/*
 * Path and file helpers on top of POSIX calls. Whole-file writes go through a temporary sibling
 * file that is renamed into place, and reads load the file in one piece. The executable path is
 * fixed once by InitExecutablePath from the start path, using WorkingDir and LookPath, and cached
 * in a function-local optional that ExecutablePath reads. Every failure comes back as an Error
 * whose text names the failing call and path with strerror's reason.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/subprocess.hpp"

namespace quorlane {

// Adds a '/' only when a lacks one: ("a", "b") and ("a/", "b") both give "a/b"; an empty a gives b
// unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::string current;
  size_t pos = 0;
  // Each pass creates the next prefix up to a '/': for "/x/y" it tries "/x", then "/x/y" once find
  // returns npos. EEXIST is ignored, so existing parents are fine.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    current = path.substr(0, pos);
    if (current.empty()) continue;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", current, std::strerror(errno)));
    }
  }
  // An existing non-directory at path also gives EEXIST above, so the final stat is what rejects
  // it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("mkdir {}: not a directory", path));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const auto slash = path.rfind('/');
  // "f" gives dir "." and base "f"; "/f" gives dir "/" rather than an empty string; "d/f" gives
  // "d".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The random hex suffix together with O_EXCL keeps two writers of the same path from sharing one
  // temporary file.
  const std::string tmp = JoinPath(dir, fmt::format(".{}.tmp{:x}", base, rng()));
  // O_EXCL with the final mode: the content is never readable by others, even for a moment.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, mode);  // the umask may have taken bits away
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    // write may take only part of the data; the loop goes on from where it stopped until nothing
    // is left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  }
  // The temporary file sits in the target's directory, so rename replaces path in one step on the
  // same file system.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("rename {}: {}", path, std::strerror(e)));
  }
  return Ok();
}

namespace {

Result<std::string> procSelfExe() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink does not add a terminating NUL; the returned length is used to build the string.
  if (n <= 0) return Fail(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  return std::string(buffer, static_cast<size_t>(n));
}

// The start path made absolute against the working directory; empty when it names no
// executable file.
std::string fromStartPath(std::string_view start, const std::string& cwd) {
  std::string path(start);
  if (path.empty()) return {};
  // A bare name was found on the search path by whoever started us.
  if (path.find('/') == std::string::npos) path = LookPath(path);
  if (path.empty()) return {};
  if (path.front() != '/') {
    if (cwd.empty()) return {};
    while (path.starts_with("./")) path.erase(0, 2);
    path = JoinPath(cwd, path);
  }
  return LookPath(path);  // a path with a slash: itself when it is an executable file
}

std::optional<Result<std::string>>& executablePath() {
  // Empty until InitExecutablePath runs; afterwards it holds either the resolved path or the
  // readlink result.
  static std::optional<Result<std::string>> path;
  return path;
}

}  // namespace

void InitExecutablePath(std::string_view start_path) {
  std::string path = fromStartPath(start_path, WorkingDir());
  // An empty result (no such executable, or no working directory) falls back to the kernel's own
  // link.
  executablePath() = path.empty() ? procSelfExe() : Result<std::string>(std::move(path));
}

Result<std::string> ExecutablePath() {
  // Programs that never called InitExecutablePath (tests) take the kernel's name, once.
  static const Result<std::string> fallback = procSelfExe();
  const auto& path = executablePath();
  return path ? *path : fallback;
}

std::string HomeDir() {
  if (std::string home = Getenv("HOME"); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::string ExpandHome(std::string_view path) {
  // Only "~" and "~/..." are expanded: "~/x" with HOME "/home/u" gives "/home/u/x", while
  // "~user/x" and "a/~" come back unchanged.
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const std::string home = HomeDir();
  // Without a known home the path is left as given instead of losing its leading "~".
  if (home.empty()) return std::string(path);
  return home + std::string(path.substr(1));
}

std::string WorkingDir() {
  char buffer[4096];
  // A working directory longer than the buffer makes getcwd fail, which also gives an empty
  // string.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return buffer.str();
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated like an error, so the loop cannot spin forever on a descriptor
    // that accepts nothing.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace quorlane
