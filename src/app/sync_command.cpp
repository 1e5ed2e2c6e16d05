/*
 * Runs the sync command. The arguments choose one file, every transcript found for the current
 * project, or the most recent one, and syncFile uploads each chosen file. syncFile first records
 * where each non-blank line lies. It then builds and posts bodies of up to kChunkLines lines in
 * file order, stopping at the first read, network or status failure. Along the way it sums the
 * per-kind record counts the service returns.
 */
#include "app/sync_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "auth/token_store.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorlane::app {
namespace {

// Lines per request; a 450-line file goes out as 1-200, 201-400 and 401-450.
constexpr size_t kChunkLines = 200;

// out flushes after each message so progress shows at once even through a pipe; err does not,
// since standard error is not fully buffered.
template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, format, std::forward<Args>(args)...);
}

// Where one non-blank line lies in the file, without its line ending.
struct LineSpan {
  off_t offset;
  size_t length;
};

// Finds the non-blank lines of a file. Only their places are kept: transcripts hold lines of
// many megabytes (pasted images, large tool results), and each is read again only while its
// chunk is built.
Result<std::vector<LineSpan>> findLines(std::FILE* file) {
  std::vector<LineSpan> lines;
  off_t start = 0;
  off_t pos = 0;
  // '\r' counts as white space here, so a line holding only "\r" is blank and never recorded.
  bool filled = false;  // something besides white space since the line began
  char last = '\0';
  auto finish = [&] {
    // One trailing '\r' is dropped, so "ab\r\n" at offset 0 is recorded as {0, 2}.
    const size_t length = static_cast<size_t>(pos - start) - (last == '\r' ? 1 : 0);
    if (filled) lines.push_back({start, length});
  };
  char buffer[65536];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    for (size_t i = 0; i < n; ++i, ++pos) {
      const char c = buffer[i];
      if (c == '\n') {
        finish();
        start = pos + 1;
        filled = false;
        last = '\0';
        continue;
      }
      if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') filled = true;
      last = c;
    }
    // A short read means end of file or an error, and ferror tells them apart; a file whose size
    // is a multiple of the buffer ends on a read of 0.
    if (n < sizeof buffer) {
      if (std::ferror(file)) return Fail(std::strerror(errno));
      break;
    }
  }
  // Records a last line with no closing '\n'; after a final '\n' filled is false and nothing is
  // added.
  finish();
  return lines;
}

// The request body of one chunk, {"lines":[...],"sessionId":...}, with each line read from
// the file straight into it.
Result<std::string> chunkBody(std::FILE* file, const std::vector<LineSpan>& lines, size_t begin,
                              size_t end, const std::string& session_id) {
  std::string body = "{\"lines\":[";
  std::string line;
  for (size_t k = begin; k < end; ++k) {
    // Each line needs a seek, since blank lines lie between recorded ones and findLines left the
    // position at the end. The buffer is reused, growing to the chunk's longest line.
    line.resize(lines[k].length);
    if (::fseeko(file, lines[k].offset, SEEK_SET) != 0 ||
        std::fread(line.data(), 1, line.size(), file) != line.size()) {
      // A short read with no stream error means the file got shorter after findLines measured it.
      return Fail(std::ferror(file) ? std::strerror(errno) : "file shrank while it was read");
    }
    if (k > begin) body += ',';
    body += JsonString(line);
  }
  body += "],\"sessionId\":" + JsonString(session_id) + "}";
  return body;
}

// Only for display: ids longer than 8 characters are cut to 8.
std::string shortId(const std::string& id) {
  return id.size() > 8 ? id.substr(0, 8) : id;
}

void syncFile(const std::string& path, const std::string& session_id,
              const std::string& server_host, const std::string& token) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    err("Error: could not open {}: {}\n", path, std::strerror(errno));
    return;
  }
  auto lines = findLines(file.get());
  if (!lines) {
    err("Error reading file: {}\n", lines.error().message);
    return;
  }
  if (lines->empty()) {
    out("  File is empty, nothing to sync.\n");
    return;
  }
  const size_t n = lines->size();
  out("  Total lines: {}\n", n);
  std::map<std::string, int64_t> totals;
  const std::string url = ServiceURL(server_host, "/api/lives/sync");
  for (size_t i = 0; i < n; i += kChunkLines) {
    const size_t end = std::min(i + kChunkLines, n);
    auto body = chunkBody(file.get(), *lines, i, end, session_id);
    if (!body) {
      err("Error reading file: {}\n", body.error().message);
      return;
    }
    // Chunks go out in order with the caller's token; on any failure earlier chunks stay sent and
    // later ones are never tried.
    auto reply = HttpPostJson(url, *body, token);
    if (!reply) {
      err("  Error sending chunk {}-{}: {}\n", i + 1, end, reply.error().message);
      return;
    }
    if (reply->status != 200) {
      err("  Server error (status {}): {}\n", reply->status, reply->body);
      return;
    }
    // Counts are optional: a non-JSON reply or one with no "counts" object adds nothing, and
    // non-integer values are skipped. Replies of {"messages":120} and then {"messages":80} print
    // "messages: 200".
    auto decoded = ParseJson(reply->body);
    if (decoded && decoded->is_object() && decoded->contains("counts") &&
        (*decoded)["counts"].is_object()) {
      for (const auto& [kind, count] : (*decoded)["counts"].items()) {
        if (count.is_number_integer()) totals[kind] += count.get<int64_t>();
      }
    }
    out("  Chunk {}-{}/{} sent\n", i + 1, end, n);
  }
  out("  Sync complete. Records written:\n");
  for (const auto& [kind, total] : totals) {
    // Kinds whose total is zero or less are left out of the summary.
    if (total > 0) out("    {}: {}\n", kind, total);
  }
}

}  // namespace

SyncArgs ParseSyncArgs(const std::vector<std::string>& args) {
  SyncArgs parsed;
  // A later "--session-id" or path replaces an earlier one, a trailing "--session-id" with no
  // value is ignored, and other dash words are dropped.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--session-id") {
      if (i + 1 < args.size()) parsed.sessionId = args[++i];
    } else if (arg == "--all") {
      parsed.all = true;
    } else if (!arg.starts_with("-")) {
      parsed.path = arg;
    }
  }
  return parsed;
}

std::string ResolveSessionPath(const std::string& conversation_id) {
  const char* home = std::getenv("HOME");
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Without HOME or a working directory no path can be built, so "" is returned as for a missing
  // file.
  if (home == nullptr || home[0] == '\0' || ec) return "";
  std::string project = core::ProjectRoot(cwd.string());
  // Every '/' in the project root becomes '-', so "/home/u/app" gives the directory "-home-u-app".
  for (char& c : project) {
    if (c == '/') c = '-';
  }
  const std::string candidate =
      std::string(home) + "/.claude/projects/" + project + "/" + conversation_id + ".jsonl";
  // An error from exists also yields "".
  return std::filesystem::exists(candidate, ec) ? candidate : "";
}

int RunSync(const std::vector<std::string>& args) {
  const SyncArgs parsed = ParseSyncArgs(args);
  if (parsed.sessionId.empty()) {
    err("Error: --session-id is required\n");
    err("Usage: quorlane sync --session-id <id> [session.jsonl]\n");
    err("       quorlane sync --session-id <id> --all\n");
    return 1;
  }
  auto token = auth::GetValidToken();
  if (!token) {
    err("Error: not logged in. Run 'quorlane login' first.\n");
    err("  ({})\n", token.error().message);
    return 1;
  }
  const std::string host = core::GetServerHost();

  // An explicit path takes precedence over --all. syncFile reports its own errors, so the status
  // is 0 even when the upload stopped early.
  if (!parsed.path.empty()) {
    syncFile(parsed.path, parsed.sessionId, host, token->Token);
    return 0;
  }
  const auto sessions = core::ScanClaudeSessions();
  if (parsed.all) {
    if (sessions.empty()) {
      out("No Claude sessions found for the current project.\n");
      return 0;
    }
    out("Found {} sessions to sync.\n", sessions.size());
    for (size_t k = 0; k < sessions.size(); ++k) {
      const auto& session = sessions[k];
      // Every conversation goes to the one broadcast named by --session-id; a conversation without
      // a file is skipped without failing the command.
      const std::string path = ResolveSessionPath(session.SessionID);
      if (path.empty()) {
        out("[{}/{}] Session {}: file not found, skipping\n", k + 1, sessions.size(),
            shortId(session.SessionID));
        continue;
      }
      out("[{}/{}] Syncing session {} ({})\n", k + 1, sessions.size(), shortId(session.SessionID),
          session.FirstPrompt);
      syncFile(path, parsed.sessionId, host, token->Token);
    }
    return 0;
  }
  if (sessions.empty()) {
    out("No Claude sessions found for the current project.\n");
    out("Provide a file path or use --all.\n");
    return 1;
  }
  // The first entry ScanClaudeSessions returns is treated as the most recent.
  const auto& latest = sessions.front();
  const std::string path = ResolveSessionPath(latest.SessionID);
  if (path.empty()) {
    err("Error: could not find session file for {}\n", latest.SessionID);
    return 1;
  }
  out("Syncing most recent session: {}\n", shortId(latest.SessionID));
  if (!latest.FirstPrompt.empty()) out("  First prompt: {}\n", latest.FirstPrompt);
  out("  Messages: {}\n", latest.MessageCount);
  syncFile(path, parsed.sessionId, host, token->Token);
  return 0;
}

}  // namespace quorlane::app
