/*
 * Derives the identifiers, hosts, names and URLs the program uses from the environment, the
 * working directory and random sources, plus a few socket, environment-list and file checks. Each
 * function stands alone; only GenerateSessionID keeps state, a generator shared behind a mutex.
 */
#include "core/ids.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/format.hpp"

namespace quorlane::core {

std::string GetServerHost() {
  // The first non-empty of two environment variables wins; when both are unset or empty, the
  // built-in default host is used.
  if (auto v = Getenv("ORVANTA_SERVER"); !v.empty()) return v;
  if (auto v = Getenv("ORVANT_SERVER"); !v.empty()) return v;
  return kDefaultServerHost;
}

std::string SchemeFor(std::string_view host) { return IsLocalHost(host) ? "http" : "https"; }

std::string BuildViewerURL(std::string_view server_host, std::string_view broadcast_id) {
  if (IsLocalHost(server_host)) return fmt::format("http://{}/live/{}", server_host, broadcast_id);
  const auto colon = server_host.find(':');
  return fmt::format("https://{}/live/{}", server_host.substr(0, colon), broadcast_id);
}

std::string GetProjectName() {
  const std::string project = Getenv("ORVANTA_PROJECT");
  if (!project.empty()) {
    const auto slash = project.rfind('/');
    // Only the part after the last slash is used: "owner/name" gives "name".
    return slash == std::string::npos ? project : project.substr(slash + 1);
  }
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "unknown";
  std::string cwd(buffer);
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  if (cwd == "/") return "/";
  const auto slash = cwd.rfind('/');
  return slash == std::string::npos ? cwd : cwd.substr(slash + 1);
}

std::string GetProjectOwner() {
  const std::string project = Getenv("ORVANTA_PROJECT");
  const auto slash = project.find('/');
  // Only the first slash splits: "a/b/c" gives owner "a"; no slash, or an unset variable, gives
  // "default".
  if (slash == std::string::npos) return "default";
  return project.substr(0, slash);
}

std::string ExtractSessionID(std::string_view input) {
  std::string text = Trim(input);
  if (StartsWith(text, "http://") || StartsWith(text, "https://")) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
  }
  return text;
}

std::string GenerateSessionID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  // The generator is shared across calls, so all 8 characters are drawn under the mutex.
  std::lock_guard lock(mu);
  std::string id;
  for (int i = 0; i < 8; ++i) id += kAlphabet[pick(rng)];
  return id;
}

std::string GenerateUUIDv4() {
  unsigned char b[16];
  // If the OpenSSL source fails, the bytes come from std::random_device instead.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Forces the version nibble to 4 and the top two bits of byte 8 to binary 10, so character 19 is
  // always 8, 9, a or b and IsUUIDv4 accepts every result.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

bool IsUUIDv4(std::string_view text) {
  // ^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$
  if (text.size() != 36) return false;
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (std::string_view("89abAB").find(c) == std::string_view::npos) return false;
    } else if (!hex(c)) {
      return false;
    }
  }
  return true;
}

Result<int> FindFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel choose a free loopback port, read back by getsockname after listen; the
  // socket is closed before the number is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(e)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view name) {
  // The "=" is part of the prefix, so filtering "PATH" drops "PATH=..." but keeps "PATHX=...".
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> out;
  for (const auto& entry : env) {
    if (!StartsWith(entry, prefix)) out.push_back(entry);
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a missing target reports false.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace quorlane::core
