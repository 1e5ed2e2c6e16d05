#include "support/browser.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/http_client.hpp"
#include "support/stand_ins.hpp"

namespace quorlane::testing {

namespace {

// The browser binary path is both checked by BrowserMissing and passed to the driver as its last
// argument.
constexpr const char* kChromium = "/usr/bin/chromium";

std::string sourceDir() {
  const char* dir = std::getenv("QUORLANE_SOURCE_DIR");
  // An unset or empty variable falls back to the compiled-in source directory.
  return dir != nullptr && *dir != '\0' ? dir : std::string(QUORLANE_TEST_SOURCE_DIR);
}

std::string nodePath() {
  // The first executable candidate wins; the result is empty when neither is executable, which
  // BrowserMissing reports.
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::string NodeModulesDir() {
  return sourceDir() + "/node_modules";
}

std::string ArtifactDir() {
  // This runs on every call; create_directories leaves an existing directory alone.
  std::string dir = BuiltTool("test-artifacts");
  std::filesystem::create_directories(dir);
  return dir;
}

std::string BrowserMissing() {
  if (nodePath().empty()) return "node is not installed (scripts/setup installs it)";
  // Checks run in the order node, npm files, browser, and only the first missing item becomes the
  // message.
  for (const char* file : {"playwright-core/package.json", "@xterm/xterm/lib/xterm.js",
                           "@xterm/addon-fit/lib/addon-fit.js"}) {
    if (::access((NodeModulesDir() + "/" + file).c_str(), R_OK) != 0) {
      return NodeModulesDir() + "/" + file +
             " is missing (scripts/setup installs the npm packages)";
    }
  }
  if (::access(kChromium, X_OK) != 0) {
    return std::string(kChromium) + " is missing (scripts/setup installs Debian's chromium)";
  }
  return {};
}

Browser::Browser() {
  ChildOptions options;
  options.argv = {nodePath(), sourceDir() + "/tests/support/browser/driver.mjs", NodeModulesDir(),
                  kChromium};
  options.stdout_path = m_dir.file("driver.log");
  options.stderr_path = m_dir.file("driver.err");
  // Chromium keeps its profile and caches under HOME.
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + m_dir.path()};
  m_child = std::make_unique<ChildProcess>(options);
  // The port is read from what the driver writes to driver.log within 90 seconds, and every later
  // call posts to it.
  m_port = WaitForListeningPort(*m_child, options.stdout_path, "browser driver",
                                std::chrono::seconds(90));
}

Browser::~Browser() {
  (void)call(Json{{"op", "quit"}}, std::chrono::seconds(5));
  // The driver gets 10 s to exit after quit; Stop then signals it only if it is still running.
  m_child->Wait(std::chrono::seconds(10));
  m_child->Stop();
}

std::string Browser::Log() const {
  return ReadWholeFile(m_dir.file("driver.log")) + ReadWholeFile(m_dir.file("driver.err"));
}

Result<Json> Browser::call(const Json& command, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(m_port) + "/";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = command.dump();
  request.timeout = timeout;
  auto reply = HttpDo(request);
  if (!reply) return tl::unexpected(reply.error());
  auto parsed = ParseJson(reply->body);
  if (!parsed) return tl::unexpected(parsed.error());
  // The body must parse as JSON even for errors, so a non-JSON error body reports the parse error.
  // Otherwise the "error" field is the message, or the raw body when that field is absent.
  if (reply->status != 200) return Fail(JsonStr(*parsed, "error", reply->body));
  return *parsed;
}

::testing::AssertionResult Browser::act(const Json& command) {
  // Every act allows 60 s.
  auto reply = call(command, std::chrono::seconds(60));
  if (reply) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << command.dump() << ": " << reply.error().message << "\nbrowser log:\n"
         << Log();
}

std::string Browser::Open(const std::string& url, int width, int height) {
  auto reply = call(Json{{"op", "open"}, {"url", url}, {"width", width}, {"height", height}},
                    std::chrono::seconds(60));
  if (!reply) {
    ADD_FAILURE() << "open " << url << ": " << reply.error().message << "\n" << Log();
    return {};
  }
  // An empty page id is returned on failure, so later calls made with it address no page.
  return JsonStr(*reply, "page");
}

Json Browser::Eval(const std::string& page, const std::string& expr) {
  auto reply = call(Json{{"op", "eval"}, {"page", page}, {"expr", expr}}, std::chrono::seconds(30));
  if (!reply) {
    ADD_FAILURE() << expr << ": " << reply.error().message << "\n" << Log();
    return nullptr;
  }
  // A reply without "value" gives null, the same as a failure.
  return reply->value("value", Json());
}

::testing::AssertionResult Browser::WaitFor(const std::string& page, const std::string& expr,
                                            std::chrono::milliseconds timeout) {
  auto reply =
      call(Json{{"op", "waitFor"}, {"page", page}, {"expr", expr}, {"timeoutMs", timeout.count()}},
           timeout + std::chrono::seconds(30));
  if (reply) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "waiting for " << expr << ": " << reply.error().message << "\nbrowser log:\n"
         << Log();
}

::testing::AssertionResult Browser::Click(const std::string& page, const std::string& selector) {
  return act(Json{{"op", "click"}, {"page", page}, {"selector", selector}});
}

::testing::AssertionResult Browser::Fill(const std::string& page, const std::string& selector,
                                         const std::string& value) {
  return act(Json{{"op", "fill"}, {"page", page}, {"selector", selector}, {"value", value}});
}

::testing::AssertionResult Browser::Type(const std::string& page, const std::string& text) {
  return act(Json{{"op", "type"}, {"page", page}, {"text", text}});
}

::testing::AssertionResult Browser::Press(const std::string& page, const std::string& key) {
  return act(Json{{"op", "press"}, {"page", page}, {"key", key}});
}

::testing::AssertionResult Browser::Screenshot(const std::string& page, const std::string& path) {
  return act(Json{{"op", "screenshot"}, {"page", page}, {"path", path}});
}

void Browser::Close(const std::string& page) {
  (void)act(Json{{"op", "close"}, {"page", page}});
}

}  // namespace quorlane::testing
