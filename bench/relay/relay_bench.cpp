// Terminal relay throughput and latency, against socat as a plain TCP forwarder on the same
// loopback path. The ttyd stand-in runs this program as its child ("--flood" or "--paced"),
// which writes terminal output stamped with CLOCK_MONOTONIC; each path ends in this process,
// which reads the frames and compares stamps with its own clock.
//
//   relay path: ttyd -> relay (ConnectBroadcast) -> WebSocket sink in this process
//   socat path: ttyd -> socat TCP forwarder -> WebSocket client in this process
//
// Usage: relay_bench [--bytes N] [--paced-count N] [--paced-interval-us N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/broadcast.hpp"
#include "websocket/websocket.hpp"

namespace {

using namespace quorlane;
using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A stamp is "@" + 16 hex digits + ";" in the output; the rest is filler.
constexpr size_t kStampSize = 18;

void putStamp(char* at) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t t = static_cast<uint64_t>(nowNs());
  at[0] = '@';
  for (int i = 16; i >= 1; --i, t >>= 4) at[i] = kHex[t & 0xF];
  at[17] = ';';
}

bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Child modes, run inside ttyd's pty.
int flood(size_t total) {
  std::string chunk(65536, 'x');
  size_t sent = 0;
  while (sent < total) {
    const size_t n = std::min(chunk.size(), total - sent);
    if (n >= kStampSize) putStamp(chunk.data());
    if (!writeAll(chunk.data(), n)) return 1;
    sent += n;
  }
  ::pause();  // stay until ttyd hangs up, so no close frame races the last bytes
  return 0;
}

int paced(int count, int interval_us) {
  std::string chunk(120, 'y');
  for (int i = 0; i < count; ++i) {
    putStamp(chunk.data());
    if (!writeAll(chunk.data(), chunk.size())) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
  }
  ::pause();
  return 0;
}

// Reads frames and measures: bytes of terminal output, and the latency of every stamp.
struct Meter {
  size_t bytes = 0;
  Clock::time_point first, last;
  std::vector<int64_t> latencies;
  std::string carry;  // a stamp cut between two frames

  void frame(std::string_view payload) {
    if (payload.empty() || payload[0] != '0') return;
    const int64_t now = nowNs();
    const std::string_view out = payload.substr(1);
    if (bytes == 0) first = Clock::now();
    bytes += out.size();
    last = Clock::now();
    std::string text = carry;
    text.append(out);
    size_t at = 0;
    while ((at = text.find('@', at)) != std::string::npos) {
      if (at + kStampSize > text.size()) break;
      if (text[at + 17] == ';') {
        latencies.push_back(
            now - static_cast<int64_t>(std::stoull(text.substr(at + 1, 16), nullptr, 16)));
      }
      at += kStampSize;
    }
    const size_t tail = text.size() >= kStampSize ? text.size() - kStampSize + 1 : 0;
    carry = text.substr(
        std::max(tail, text.rfind('@') == std::string::npos ? text.size() : text.rfind('@')));
  }
  double mibPerSecond() const {
    const double s = std::chrono::duration<double>(last - first).count();
    return s > 0 ? static_cast<double>(bytes) / (1 << 20) / s : 0;
  }
  double medianUs() {
    if (latencies.empty()) return 0;
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<long>(latencies.size() / 2),
                     latencies.end());
    return static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
  }
};

int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A child process that we stop by its pid.
struct Child {
  pid_t pid = -1;
  Child(const std::vector<std::string>& argv, const std::string& log) {
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// The port in a "listening on ADDRESS:PORT" line of the ttyd stand-in's log.
int waitPort(const std::string& log) {
  for (int i = 0; i < 500; ++i) {
    FILE* f = std::fopen(log.c_str(), "r");
    if (f != nullptr) {
      char line[512];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (const char* at = std::strstr(line, "listening on ")) {
          std::fclose(f);
          return std::atoi(std::strrchr(at, ':') + 1);
        }
      }
      std::fclose(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "no listening line in %s\n", log.c_str());
  std::exit(1);
}

// Runs the relay from ttyd to a sink in this process until done(meter) holds.
template <typename Done>
Meter throughRelay(int ttydPort, Done done) {
  int sinkPort = 0;
  const int listener = listenLoopback(sinkPort);
  core::SharedStatus status;
  status.ServerHost = "127.0.0.1:" + std::to_string(sinkPort);
  relay::RelayOptions options;
  options.maxAttempts = 1;
  options.ttydHost = "127.0.0.1";
  options.token = [] { return Result<std::string>(std::string()); };
  options.terminalSize = [] { return Result<relay::TermSize>(Fail("no terminal")); };
  options.reportURL = [](const relay::RelayContext&, const std::string&, const std::string&) {};
  auto meta = std::make_shared<core::MetaChannel>(core::kMetaChannelSize);
  std::jthread relayTask([&](std::stop_token stop) {
    relay::ConnectBroadcast("bench001", status, meta, ttydPort, "main", options, stop);
  });
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::shared_ptr<websocket::ByteStream> stream = websocket::AdoptTCP(fd);
  websocket::Reader reader(stream);
  (void)reader.ReadHeader(65536);
  (void)stream->Write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  Meter meter;
  while (!done(meter)) {
    auto frame = websocket::ReadFrame(reader);
    if (!frame) break;
    if (frame->opcode == websocket::kBinary) meter.frame(frame->payload);
  }
  relayTask.request_stop();
  stream->Close();
  relayTask.join();
  ::close(listener);
  return meter;
}

// Reads ttyd's frames through socat, forwarding TCP from a port of its own to ttyd's.
template <typename Done>
Meter throughSocat(int ttydPort, const std::string& dir, const std::string& name, Done done) {
  int port = 0;
  ::close(listenLoopback(port));  // a free port for socat
  // Connect only once socat listens: retrying a connect to a port nobody listens on can end
  // in a TCP self-connection when the kernel picks that same port as the source.
  Child socat({"socat", "-d", "-d",
               "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay",
               "TCP:127.0.0.1:" + std::to_string(ttydPort) + ",nodelay"},
              dir + "/" + name + "-socat.log");
  // A log of its own per run: an earlier socat's listening line must never be taken for
  // this one's.
  waitPort(dir + "/" + name + "-socat.log");
  std::optional<websocket::Dialed> dialed;
  if (auto d = websocket::ConnectWithProtocol("127.0.0.1:" + std::to_string(port), "/ws", "tty"))
    dialed = *d;
  if (!dialed) {
    std::fprintf(stderr, "socat path did not connect\n");
    return Meter{};
  }
  (void)websocket::SendText(*dialed->conn, R"({"AuthToken":""})");
  Meter meter;
  while (!done(meter)) {
    auto frame = websocket::ReadFrame(*dialed->reader);
    if (!frame) {
      std::fprintf(stderr, "socat path: %s\n", frame.error().message.c_str());
      break;
    }
    if (frame->opcode == websocket::kPing) (void)websocket::SendPong(*dialed->conn, frame->payload);
    if (frame->opcode == websocket::kClose) std::fprintf(stderr, "socat path: close frame\n");
    if (frame->opcode == websocket::kBinary) meter.frame(frame->payload);
  }
  dialed->conn->Close();
  return meter;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t{256} << 20;
  int pacedCount = 2000;
  int pacedInterval = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--flood" && i + 1 < argc) return flood(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--paced" && i + 2 < argc)
      return paced(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]));
    if (a == "--bytes" && i + 1 < argc) bytes = std::strtoull(argv[++i], nullptr, 10);
    if (a == "--paced-count" && i + 1 < argc) pacedCount = std::atoi(argv[++i]);
    if (a == "--paced-interval-us" && i + 1 < argc) pacedInterval = std::atoi(argv[++i]);
  }
  // The relay's size task asks tmux for the pane size: point it at a private, empty place so
  // no tmux server of the user's is ever reached.
  char dirTemplate[] = "/tmp/quorlane-relay-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);
  ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
  ::unsetenv("TMUX");
  ::setenv("QUORLANE_HOME", dir.c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::string ttydBin = QUORLANE_TTYD_BIN;
  auto runTtyd = [&](const std::vector<std::string>& mode, const std::string& name) {
    std::vector<std::string> args = {ttydBin, "-i", "127.0.0.1", "-p", "0", self};
    args.insert(args.end(), mode.begin(), mode.end());
    return std::make_unique<Child>(args, dir + "/" + name + ".log");
  };
  const std::vector<std::string> floodMode = {"--flood", std::to_string(bytes)};
  const std::vector<std::string> pacedMode = {"--paced", std::to_string(pacedCount),
                                              std::to_string(pacedInterval)};
  auto allBytes = [bytes](const Meter& m) { return m.bytes >= bytes; };
  auto allStamps = [pacedCount](const Meter& m) {
    return m.latencies.size() >= static_cast<size_t>(pacedCount);
  };

  std::printf("terminal output: %zu MiB flood, then %d stamped chunks every %d us\n", bytes >> 20,
              pacedCount, pacedInterval);
  // A fresh ttyd for every measurement, so each path gets the first and only child.
  auto measure = [&](const std::vector<std::string>& mode, const char* name, bool relayPath,
                     auto done) {
    auto ttyd = runTtyd(mode, name);
    const int port = waitPort(dir + "/" + name + ".log");
    Meter m = relayPath ? throughRelay(port, done) : throughSocat(port, dir, name, done);
    std::fprintf(stderr, "%s: %zu bytes, %zu stamps\n", name, m.bytes, m.latencies.size());
    return m;
  };
  std::fflush(stdout);
  Meter socatFlood = measure(floodMode, "socat-flood", false, allBytes);
  Meter relayFlood = measure(floodMode, "relay-flood", true, allBytes);
  Meter socatPaced = measure(pacedMode, "socat-paced", false, allStamps);
  Meter relayPaced = measure(pacedMode, "relay-paced", true, allStamps);

  const double rThroughput = relayFlood.mibPerSecond(), sThroughput = socatFlood.mibPerSecond();
  const double rLatency = relayPaced.medianUs(), sLatency = socatPaced.medianUs();
  std::printf("%-6s %10s %12s %16s\n", "path", "MiB", "MiB/s", "median lat (us)");
  std::printf("%-6s %10zu %12.1f %16.1f\n", "socat", socatFlood.bytes >> 20, sThroughput, sLatency);
  std::printf("%-6s %10zu %12.1f %16.1f\n", "relay", relayFlood.bytes >> 20, rThroughput, rLatency);
  std::printf("throughput relay/socat: %.2f (target >= 0.50)\n",
              sThroughput > 0 ? rThroughput / sThroughput : 0);
  std::printf("median latency relay/socat: %.2f (target <= 2.00)\n",
              sLatency > 0 ? rLatency / sLatency : 0);
  std::filesystem::remove_all(dir);
  return relayFlood.bytes >= bytes && socatFlood.bytes >= bytes ? 0 : 1;
}
