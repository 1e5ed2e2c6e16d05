#pragma once
// The project's stand-ins for outside programs, started by tests on 127.0.0.1 and stopped
// by pid when the object goes: the local web service, ttyd and the model API, plus where to
// find the scriptable claude.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::testing {

// A built tool under the build directory ($QUORLANE_BUILD_DIR, else found from the test
// executable), e.g. BuiltTool("tools/ttyd/ttyd").
std::string BuiltTool(const std::string& relative);
std::string TtydPath();        // the ttyd stand-in
std::string ServicePath();     // quorlane-service
std::string FakeClaudePath();  // the scriptable claude (a bash script)
std::string ModelPath();       // quorlane-model
// PATH with the directories of the given executables in front of the current PATH.
std::string PathWith(const std::vector<std::string>& executables);

// quorlane-service on 127.0.0.1 and a free port, with its log in a temp dir.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> extra_args = {});
  ~ServiceProcess();

  int port() const { return m_port; }
  pid_t pid() const { return m_child->pid(); }
  std::string host() const;  // "127.0.0.1:<port>", for ORVANTA_SERVER
  std::string url(const std::string& path) const;
  std::string Log() const;  // what the service printed

  // Plain HTTP through curl. The body of a non-2xx reply is returned as it is.
  Json Get(const std::string& path) const;
  Json Post(const std::string& path, const Json& body) const;

  // Inspection: the requests recorded (optionally only those for one path), the WebSocket
  // connections on a path.
  Json Requests(const std::string& path = {}) const;
  Json Connections(const std::string& path) const;
  // Waits until at least count requests for path were recorded and returns them all.
  Json WaitForRequests(const std::string& path, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least count connections on path were recorded.
  Json WaitForConnections(const std::string& path, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Scripts: a POST to /_script/<what> with the body.
  Json Script(const std::string& what, const Json& body) const;

 private:
  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_child;
  int m_port = 0;
};

// The ttyd stand-in on 127.0.0.1 and a free port running command. options come before the
// command (for example "-W").
class TtydProcess {
 public:
  explicit TtydProcess(std::vector<std::string> command, std::vector<std::string> options = {},
                       std::optional<std::vector<std::string>> env = std::nullopt);
  ~TtydProcess();

  int port() const { return m_port; }
  pid_t pid() const { return m_child->pid(); }
  ChildProcess& process() { return *m_child; }
  std::string Log() const;  // what ttyd wrote on standard error

 private:
  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_child;
  int m_port = 0;
};

// The model API stand-in on 127.0.0.1 and a free port. Replies are scripted per test (see
// tools/model/script.hpp); everything else gets the default reply. Every request is read
// back from the stand-in's JSON-lines log.
class ModelProcess {
 public:
  ModelProcess();
  ~ModelProcess();

  int port() const { return m_port; }
  std::string url() const;  // for ANTHROPIC_BASE_URL
  std::string Log() const;  // one line per request, as the stand-in printed them

  // Appends a rule: requests matching `match` get `reply`, `times` times (-1: always).
  void Reply(const Json& match, const Json& reply, int times = 1) const;
  void Default(const Json& reply) const;

  // Every request so far, as logged (method, path, lastUser, tools, rule, reply, body...).
  std::vector<Json> Requests() const;
  // The message requests whose system prompt or messages contain text.
  std::vector<Json> RequestsWith(const std::string& text) const;
  // Waits until some message request contains text.
  bool WaitToSee(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  Json post(const std::string& path, const Json& body) const;

  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_child;
  int m_port = 0;
};

// Runs curl with the arguments (curl -sS ... is added in front); returns stdout, or throws.
std::string Curl(const std::vector<std::string>& args);

}  // namespace quorlane::testing
