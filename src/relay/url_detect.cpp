/*
 * Finds links in relayed terminal output and reports each new one. UrlDetector::Feed appends each
 * frame to a bounded raw buffer, strips escape sequences from a copy and scans it with urlRE. Each
 * match is recorded in seenURLs, skipped when isLocalURL holds, and otherwise passed to the report
 * callback together with classifyURL's verdict.
 */
#include "relay/url_detect.hpp"

#include <chrono>

#include <re2/re2.h>

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorlane::relay {
namespace {

// Escape sequences: CSI with numeric parameters, any two-byte escape, and OSC ended by BEL.
// Leftmost-first: "ESC ]" is taken by the second alternative before the third is tried.
const RE2& ansiRE() {
  static const RE2 re("\\x1b(?:\\[[0-9;?]*[A-Za-z]|[^[]|][^\\x07]*\\x07)");
  return re;
}

// http(s):// and at least ten characters that are not space, control, quote, <, >, ESC
// or backslash.
const RE2& urlRE() {
  static const RE2 re("(https?://[^\\s\\x00-\\x1f\"'<>\\x1b\\\\]{10,})");
  return re;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

UrlClassifier UrlClassifier::FromEnv() {
  UrlClassifier c;
  c.claudeAppHost = Getenv("QUORLANE_CLAUDE_APP_HOST");
  // An empty variable counts as unset, so the built-in default applies.
  if (c.claudeAppHost.empty()) c.claudeAppHost = kDefaultClaudeAppHost;
  c.signinHostPrefix = Getenv("QUORLANE_SIGNIN_HOST_PREFIX");
  if (c.signinHostPrefix.empty()) c.signinHostPrefix = kDefaultSigninHostPrefix;
  return c;
}

bool isLocalURL(std::string_view u) {
  // The whole URL is lower-cased so the host comparisons ignore case; without "://" the text is
  // taken to begin at the host.
  std::string rest = lower(u);
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos)
    rest.erase(0, scheme + 3);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    host = close == std::string::npos ? rest : rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find_first_of("/:?#"));
  }
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "[::1]")
    return true;
  return host.size() >= 4 && host.starts_with("127.");
}

std::string classifyURL(std::string_view u, const UrlClassifier& classifier) {
  // An empty fragment never matches; otherwise the fragment may appear anywhere in the URL, not
  // only in its host.
  const auto contains = [&](const std::string& part) {
    return !part.empty() && u.find(part) != std::string_view::npos;
  };
  if (contains(classifier.claudeAppHost) || contains(classifier.signinHostPrefix)) {
    return "claude-login";
  }
  return "";
}

std::string classifyURL(std::string_view u) {
  return classifyURL(u, UrlClassifier::FromEnv());
}

void postURLDetected(const std::string& serverHost, const std::string& sessionID,
                     const std::string& u, const std::string& context) {
  Json body = {
      {"type", "metadata"}, {"subtype", "url_detected"}, {"sessionId", sessionID},
      {"url", u},           {"context", context},        {"timestamp", nowMillis()},
  };
  auto reply = HttpPostJson(ServiceURL(serverHost, "/api/lives/metadata"), DumpJson(body));
  if (!reply) {
    core::Debugf("[broadcast] url_detected post error: {}", reply.error().message);
    return;
  }
  core::Debugf("[broadcast] url_detected: {} (context={})", u, context);
}

UrlDetector::UrlDetector(ReportFn report, UrlClassifier classifier)
    : m_report(std::move(report)), m_classifier(std::move(classifier)) {}

void UrlDetector::Feed(std::string_view frame) {
  if (frame.empty()) return;
  // The first byte is the frame's type byte and is skipped; only the payload accumulates.
  urlBuf.append(frame.substr(1));
  // Past kMaxBuffer only the newest kKeepOnTrim bytes stay: a 9000-byte buffer loses its first
  // 4904.
  if (urlBuf.size() > kMaxBuffer) urlBuf.erase(0, urlBuf.size() - kKeepOnTrim);
  std::string text = urlBuf;
  // The raw buffer keeps escape sequences, so one split across two frames is removed once both
  // halves have arrived.
  RE2::GlobalReplace(&text, ansiRE(), "");
  re2::StringPiece input(text);
  std::string match;
  while (RE2::FindAndConsume(&input, urlRE(), &match)) {
    // The whole window is rescanned on every frame, so a URL matches again and again; seenURLs
    // lets only its first sighting through, and local URLs are recorded too.
    if (!seenURLs.insert(match).second) continue;
    if (isLocalURL(match)) continue;
    m_report(match, classifyURL(match, m_classifier));
  }
}

}  // namespace quorlane::relay
