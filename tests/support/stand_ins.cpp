#include "support/stand_ins.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "model/script.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::testing {

namespace {

// $QUORLANE_BUILD_DIR, else the nearest directory above the test executable that holds a
// CMakeCache.txt (so a test binary run by hand finds its tools too).
std::string buildDir() {
  // An empty QUORLANE_BUILD_DIR counts as unset.
  const char* dir = std::getenv("QUORLANE_BUILD_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  // On Linux /proc/self/exe links to the running binary; on an error, ec ends the loop at once and
  // the throw follows.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // has_relative_path turns false at "/", so every ancestor is checked except the root itself.
  for (auto at = path.parent_path(); !ec && at.has_relative_path(); at = at.parent_path()) {
    if (std::filesystem::exists(at / "CMakeCache.txt")) return at.string();
  }
  throw std::runtime_error("cannot find the build directory: set QUORLANE_BUILD_DIR");
}

// The port from a line "... listening on ADDRESS:PORT" in a log file; 0 until it appears.
int listeningPort(const std::string& log_path) {
  std::string text = ReadWholeFile(log_path);
  auto at = text.find("listening on ");
  if (at == std::string::npos) return 0;
  // Only a complete line counts, so a port still being written is not read as a shorter number.
  auto line_end = text.find('\n', at);
  if (line_end == std::string::npos) return 0;
  // Takes the last colon before the line end, so "[::1]:8080" still gives 8080. A colon found
  // before the marker means this line has no port.
  auto colon = text.rfind(':', line_end);
  if (colon == std::string::npos || colon < at) return 0;
  // atoi stops at the first non-digit and gives 0 when there is none, which callers read as "not
  // yet".
  return std::atoi(text.c_str() + colon + 1);
}

int waitForPort(ChildProcess& child, const std::string& log_path, const std::string& what) {
  int port = 0;
  WaitUntil([&] { return (port = listeningPort(log_path)) > 0 || !child.Running(); },
            std::chrono::seconds(10));
  if (port <= 0) {
    throw std::runtime_error(what + " did not start: " + ReadWholeFile(log_path));
  }
  return port;
}

// Starts a stand-in whose output goes to log and waits for its "listening on" line.
std::unique_ptr<ChildProcess> startListening(std::vector<std::string> argv, const std::string& log,
                                             const std::string& what, int& port) {
  ChildOptions options;
  options.argv = std::move(argv);
  // Both streams go to one file, so the listening line is found whichever stream carries it.
  options.stdout_path = log;
  options.stderr_path = log;
  auto child = std::make_unique<ChildProcess>(options);
  port = waitForPort(*child, log, what);
  return child;
}

}  // namespace

std::string BuiltTool(const std::string& relative) {
  return buildDir() + "/" + relative;
}
std::string TtydPath() {
  return BuiltTool("tools/ttyd/ttyd");
}
std::string ServicePath() {
  return BuiltTool("tools/service/quorlane-service");
}
std::string FakeClaudePath() {
  return BuiltTool("tools/claude/claude");
}

std::string ModelPath() {
  return BuiltTool("tools/model/quorlane-model");
}

std::string PathWith(const std::vector<std::string>& executables) {
  std::string path;
  for (const auto& exe : executables) {
    // Directories are placed in the order given, each followed by ':'. With no executables the
    // result is just the old PATH, and "/usr/bin:/bin" is used when PATH is unset.
    path += std::filesystem::path(exe).parent_path().string() + ":";
  }
  const char* old = std::getenv("PATH");
  return path + (old ? old : "/usr/bin:/bin");
}

std::string Curl(const std::vector<std::string>& args) {
  RunOptions options;
  // -sS hides the progress meter but keeps error messages. curl's own 10 s limit is under the 15 s
  // process timeout, so curl normally reports a timeout itself. Without -f, an HTTP error status
  // still exits 0 and its body is returned.
  options.argv = {"curl", "-sS", "--max-time", "10"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = std::chrono::seconds(15);
  auto result = Run(options);
  if (!result) throw std::runtime_error(result.error().message);
  // A nonzero exit covers refused connections and curl's timeouts, with curl's stderr in the
  // message.
  if (result->exit_code != 0) {
    throw std::runtime_error("curl failed (" + std::to_string(result->exit_code) +
                             "): " + result->err);
  }
  return result->out;
}

ServiceProcess::ServiceProcess(std::vector<std::string> extra_args) {
  // Port 0 lets the service pick a free port, which startListening reads back from service.log.
  std::vector<std::string> argv = {ServicePath(), "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  m_child = startListening(std::move(argv), m_dir.file("service.log"), "quorlane-service", m_port);
}

ServiceProcess::~ServiceProcess() {
  m_child->Stop();
}

std::string ServiceProcess::host() const {
  return "127.0.0.1:" + std::to_string(m_port);
}
std::string ServiceProcess::url(const std::string& path) const {
  return "http://" + host() + path;
}
std::string ServiceProcess::Log() const {
  return ReadWholeFile(m_dir.file("service.log"));
}

Json ServiceProcess::Get(const std::string& path) const {
  auto parsed = ParseJson(Curl({url(path)}));
  if (!parsed) throw std::runtime_error("GET " + path + ": " + parsed.error().message);
  return *parsed;
}

Json ServiceProcess::Post(const std::string& path, const Json& body) const {
  auto parsed = ParseJson(Curl({"-X", "POST", "-H", "Content-Type: application/json",
                                "--data-binary", body.dump(), url(path)}));
  if (!parsed) throw std::runtime_error("POST " + path + ": " + parsed.error().message);
  return *parsed;
}

Json ServiceProcess::Requests(const std::string& path) const {
  // An empty path asks for every recorded request; otherwise the path is appended to the query as
  // it is.
  return Get(path.empty() ? "/_inspect/requests" : "/_inspect/requests?path=" + path);
}

Json ServiceProcess::Connections(const std::string& path) const {
  return Get("/_inspect/ws?path=" + path);
}

Json ServiceProcess::WaitForRequests(const std::string& path, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  Json found = Json::array();
  // Queries again until count is reached. On timeout the last list is returned, possibly shorter,
  // so callers check its size.
  WaitUntil([&] { return (found = Requests(path)).size() >= count; }, timeout);
  return found;
}

Json ServiceProcess::WaitForConnections(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  Json found = Json::array();
  WaitUntil([&] { return (found = Connections(path)).size() >= count; }, timeout);
  return found;
}

Json ServiceProcess::Script(const std::string& what, const Json& body) const {
  return Post("/_script/" + what, body);
}

ModelProcess::ModelProcess() {
  m_child = startListening({ModelPath(), "--port", "0", "--log", m_dir.file("requests.jsonl")},
                           m_dir.file("model.log"), "quorlane-model", m_port);
}

ModelProcess::~ModelProcess() {
  m_child->Stop();
}

std::string ModelProcess::url() const {
  return "http://127.0.0.1:" + std::to_string(m_port);
}
std::string ModelProcess::Log() const {
  return ReadWholeFile(m_dir.file("model.log"));
}

Json ModelProcess::post(const std::string& path, const Json& body) const {
  auto parsed = ParseJson(Curl({"-X", "POST", "-H", "Content-Type: application/json",
                                "--data-binary", body.dump(), url() + path}));
  if (!parsed) throw std::runtime_error("POST " + path + ": " + parsed.error().message);
  // Unlike ServiceProcess::Post, a reply holding an "error" key counts as a failed script call and
  // throws.
  if (parsed->contains("error")) throw std::runtime_error("POST " + path + ": " + parsed->dump());
  return *parsed;
}

void ModelProcess::Reply(const Json& match, const Json& reply, int times) const {
  post("/_script/reply", Json{{"match", match}, {"reply", reply}, {"times", times}});
}

void ModelProcess::Default(const Json& reply) const {
  post("/_script/default", Json{{"reply", reply}});
}

std::vector<Json> ModelProcess::Requests() const {
  std::vector<Json> out;
  // Empty lines and anything that does not parse to a JSON object are skipped.
  for (const auto& line : Split(ReadWholeFile(m_dir.file("requests.jsonl")), '\n')) {
    // The last line may still be being written.
    if (auto parsed = ParseJson(line); parsed && parsed->is_object()) out.push_back(*parsed);
  }
  return out;
}

std::vector<Json> ModelProcess::RequestsWith(const std::string& text) const {
  std::vector<Json> out;
  for (auto& request : Requests()) {
    // Only requests to /v1/messages are searched, by substring in the allText that Summarize
    // builds from the body.
    if (request.value("path", "") != "/v1/messages") continue;
    if (tools::model::Summarize(request["body"]).allText.find(text) != std::string::npos) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

bool ModelProcess::WaitToSee(const std::string& text, std::chrono::milliseconds timeout) const {
  // Each look parses the whole log, a few hundred kilobytes a request: look twice a second.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!RequestsWith(text).empty()) return true;
    // The search runs before the deadline test, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

TtydProcess::TtydProcess(std::vector<std::string> command, std::vector<std::string> options,
                         std::optional<std::vector<std::string>> env) {
  ChildOptions child;
  child.argv = {TtydPath(), "-i", "127.0.0.1", "-p", "0"};
  child.argv.insert(child.argv.end(), options.begin(), options.end());
  child.argv.insert(child.argv.end(), command.begin(), command.end());
  child.env = std::move(env);
  // Only standard error is captured; waitForPort finds the listening line there.
  child.stderr_path = m_dir.file("ttyd.log");
  m_child = std::make_unique<ChildProcess>(child);
  m_port = waitForPort(*m_child, child.stderr_path, "ttyd stand-in");
}

TtydProcess::~TtydProcess() {
  m_child->Stop();
}

std::string TtydProcess::Log() const {
  return ReadWholeFile(m_dir.file("ttyd.log"));
}

}  // namespace quorlane::testing
