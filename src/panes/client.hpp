#pragma once
// The side panes' client for the orchestrator's control API: plain HTTP over the Unix
// socket control.sock in the state directory, every request limited to 5 seconds. Reply
// status codes are not examined: a body that decodes is the answer.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "core/status.hpp"
#include "platform/error.hpp"

namespace quorlane::panes {

// The reply of GET /status; members not listed are ignored.
struct StatusResponse {
  std::string SessionID;
  std::string BroadcastID;
  std::string URL;
  std::string PinCode;
  int Viewers = 0;
  std::string Uptime;
  std::string Phase;
  bool operator==(const StatusResponse&) const = default;
};

// Decoders of the two replies, shared with the tests and the fuzz target.
Result<StatusResponse> ParseStatusResponse(std::string_view body);
// A JSON array of {"paneId","name","active"}; null is an empty list.
Result<std::vector<core::PaneStatus>> ParsePaneList(std::string_view body);

class Client {
 public:
  explicit Client(std::string sock_path,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A stop request aborts the request at once.
  Result<StatusResponse> GetStatus(std::stop_token stop = {}) const;
  Result<std::vector<core::PaneStatus>> GetPanes(std::stop_token stop = {}) const;
  // POST /fkey?key=<key>; the key is percent-encoded so it cannot add query members.
  Status PostFKey(const std::string& key) const;
  // POST /start-stream with the two settings; a non-empty claude_resume_id adds
  // "claudeResumeId", the Claude Code conversation the main pane should resume.
  Status PostStartStream(bool prompt_sharing, bool share_project_info,
                         const std::string& claude_resume_id = {}) const;

  const std::string& SockPath() const { return m_sockPath; }

 private:
  Result<std::string> request(const std::string& method, const std::string& path,
                              const std::string& body, std::stop_token stop = {}) const;
  std::string m_sockPath;
  std::chrono::milliseconds m_timeout;
};

// A client for the current state directory's control.sock.
Client NewClient();

}  // namespace quorlane::panes
