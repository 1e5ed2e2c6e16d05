#pragma once
// Links in Claude Code's terminal output (a sign-in page, a preview server, a pull request)
// are reported to the service once per relay connection, so viewers can open them.

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace quorlane::relay {

// Host fragments that mark a sign-in link for Claude. Read from QUORLANE_CLAUDE_APP_HOST
// and QUORLANE_SIGNIN_HOST_PREFIX, with built-in defaults when they are unset.
struct UrlClassifier {
  std::string claudeAppHost;     // Claude's web application
  std::string signinHostPrefix;  // the beginning of the sign-in service's host name
  static UrlClassifier FromEnv();
};

inline constexpr const char* kDefaultClaudeAppHost = "claude.ai";
inline constexpr const char* kDefaultSigninHostPrefix = "console.anthropic.";

// Loopback and unspecified hosts (localhost, 127.x.y.z, 0.0.0.0, [::1]), any port.
bool isLocalURL(std::string_view u);

// "claude-login" for a Claude sign-in link, else "".
std::string classifyURL(std::string_view u, const UrlClassifier& classifier);
std::string classifyURL(std::string_view u);

// Posts the "url_detected" metadata to the service; failures are debug lines only.
void postURLDetected(const std::string& serverHost, const std::string& sessionID,
                     const std::string& u, const std::string& context);

// Scans a rolling window of recent output for URLs. Each new non-local URL goes to report
// (with its classification) once; local ones are only marked as seen.
class UrlDetector {
 public:
  using ReportFn = std::function<void(const std::string& url, const std::string& context)>;
  static constexpr size_t kMaxBuffer = 8192;
  static constexpr size_t kKeepOnTrim = 4096;

  explicit UrlDetector(ReportFn report, UrlClassifier classifier = UrlClassifier::FromEnv());
  // frame: a relayed output message, its type byte "0" first.
  void Feed(std::string_view frame);

 private:
  ReportFn m_report;
  UrlClassifier m_classifier;
  std::string urlBuf;
  std::set<std::string> seenURLs;
};

}  // namespace quorlane::relay
