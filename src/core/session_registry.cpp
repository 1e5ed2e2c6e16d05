/*
 * Keeps a registry of running broadcasts as one JSON file per session under the state directory,
 * and scans a project's Claude Code transcripts. Every path is rebuilt from QUORLANE_HOME or the
 * home directory on each call, so nothing is cached between calls. Readers list the directory
 * (sessionEntries), decode each file (ReadSessionFile, then SessionFile::FromJson), then filter by
 * workspace or by whether the recorded PID answers kill(pid, 0). scan skips files that fail to
 * decode, while CleanStaleSessions deletes them. The transcript scan lists one directory named
 * after the project root, reads each .jsonl file line by line under a stop token, and orders the
 * results newest first.
 */
#include "core/session_registry.hpp"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::core {
namespace {

// $HOME wins when non-empty; otherwise the password entry of the real uid is used. The result is
// empty when both fail, and ScanClaudeSessions then returns no sessions.
std::string homeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return {};
}

std::string workingDir() {
  char buffer[4096];
  // A working directory longer than the 4096-byte buffer makes getcwd fail, so the result is
  // empty.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

// Names ending in ".json" in ascending order; empty when the directory cannot be read.
std::vector<std::string> sessionEntries() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(SessionsDir().c_str());
  if (dir == nullptr) return names;
  // The "." and ".." entries never end in ".json", so the suffix test drops them with the other
  // non-session names.
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (EndsWith(name, ".json")) names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no fixed order, so sorting makes every scan visit files by name.
  // FindActiveSession therefore returns the live session whose file name sorts first.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<SessionFile> scan() {
  std::vector<SessionFile> files;
  for (const auto& name : sessionEntries()) {
    // A file that cannot be read or decoded is skipped silently rather than failing the whole
    // scan.
    if (auto file = ReadSessionFile(JoinPath(SessionsDir(), name))) files.push_back(*file);
  }
  return files;
}

}  // namespace

// Optional members are left out when empty: broadcastId, owner, claudeSessionId and panes.
// FromJson reads an absent member back as empty, so a round trip gives an equal SessionFile.
OrderedJson SessionFile::ToJson() const {
  OrderedJson j;
  j["sessionId"] = SessionID;
  if (!BroadcastID.empty()) j["broadcastId"] = BroadcastID;
  j["serverHost"] = ServerHost;
  j["workspace"] = Workspace;
  if (!Owner.empty()) j["owner"] = Owner;
  j["project"] = Project;
  j["startedAt"] = StartedAt;
  j["pid"] = PID;
  if (!ClaudeSessionID.empty()) j["claudeSessionId"] = ClaudeSessionID;
  if (!Panes.empty()) {
    OrderedJson panes = OrderedJson::array();
    for (const auto& p : Panes) {
      panes.push_back(OrderedJson{{"paneId", p.PaneID}, {"claudeSessionId", p.ClaudeSessionID}});
    }
    j["panes"] = std::move(panes);
  }
  return j;
}

// A member that is missing or null keeps its default. Only a present member of the wrong type
// fails.
Result<SessionFile> SessionFile::FromJson(const Json& value) {
  if (!value.is_object()) return Fail("session file is not a JSON object");
  // Members of the wrong type fail the read, as a strict decoder would.
  auto str = [&](const char* key, std::string& into) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(std::string("session file: ") + key + " is not a string");
    into = it->get<std::string>();
    return Ok();
  };
  auto integer = [&](const char* key, auto& into) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) {
      return Fail(std::string("session file: ") + key + " is not an integer");
    }
    // The read converts to the field's own type: int64_t for StartedAt and int for PID.
    into = it->get<std::remove_reference_t<decltype(into)>>();
    return Ok();
  };
  SessionFile f;
  // Every read in the list runs while the initializer list is built, before any status is checked.
  // The error returned is the first failure in list order.
  for (auto status : {str("sessionId", f.SessionID), str("broadcastId", f.BroadcastID),
                      str("serverHost", f.ServerHost), str("workspace", f.Workspace),
                      str("owner", f.Owner), str("project", f.Project),
                      integer("startedAt", f.StartedAt), integer("pid", f.PID),
                      str("claudeSessionId", f.ClaudeSessionID)}) {
    if (!status) return tl::unexpected(status.error());
  }
  if (auto it = value.find("panes"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("session file: panes is not a list");
    for (const auto& p : *it) {
      if (!p.is_object()) return Fail("session file: pane entry is not an object");
      // Pane members go through JsonStr rather than the strict str reader above. Only a pane entry
      // that is not an object fails the decode.
      f.Panes.push_back({JsonStr(p, "paneId"), JsonStr(p, "claudeSessionId")});
    }
  }
  return f;
}

std::string QuorlaneDir() {
  const std::string base = Getenv("QUORLANE_HOME");
  // An empty QUORLANE_HOME counts as unset; for example QUORLANE_HOME=/tmp/q gives
  // /tmp/q/.quorlane.
  return JoinPath(base.empty() ? homeDir() : base, ".quorlane");
}

std::string SessionsDir() { return JoinPath(QuorlaneDir(), "sessions"); }

std::string TranscriptCursorDir(const std::string& session_id) {
  return JoinPath(JoinPath(QuorlaneDir(), "transcripts"), session_id);
}

std::string SessionFilePath(const std::string& session_id) {
  // The id becomes the file name unchecked; for example "ab12cd34" gives <sessions>/ab12cd34.json.
  // ResolveTargetSession rejects ids containing "/" before it calls this.
  return JoinPath(SessionsDir(), session_id + ".json");
}

Status WriteSessionFile(const SessionFile& file) {
  (void)MakeDirs(SessionsDir(), 0755);
  // If MakeDirs failed, the atomic write below fails too, and that error is the one reported.
  const std::string text = DumpJson(file.ToJson(), 2);
  if (auto written = WriteFileAtomic(SessionFilePath(file.SessionID), text, 0644); !written) {
    return FailWrap("write session file", written.error());
  }
  return Ok();
}

Result<SessionFile> ReadSessionFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return tl::unexpected(text.error());
  auto json = ParseJson(*text);
  if (!json) return tl::unexpected(json.error());
  return SessionFile::FromJson(*json);
}

void DeleteSessionFile(const std::string& session_id) {
  ::unlink(SessionFilePath(session_id).c_str());
}

// Signal 0 checks whether the process exists without sending anything. A process of another user
// answers EPERM, so it counts as not alive. The threshold keeps pid 0 and negative pids away from
// kill, which would address process groups. FindActiveSession passes 0 and the other callers pass
// 1, so only FindActiveSession can count pid 1 as alive.
bool ProcessAlive(int pid, int threshold) {
  if (pid <= threshold) return false;
  return ::kill(pid, 0) == 0;
}

std::optional<SessionFile> FindSessionByWorkspace(const std::string& cwd) {
  std::optional<SessionFile> best;
  for (auto& file : scan()) {
    // Workspace "/a/b" matches cwd "/a/b" and "/a/b/c" but not "/a/bc".
    const bool match = cwd == file.Workspace || StartsWith(cwd, file.Workspace + "/");
    if (!match) continue;
    // The latest StartedAt wins. On a tie the strict comparison keeps the file whose name sorts
    // first.
    if (!best || file.StartedAt > best->StartedAt) best = std::move(file);
  }
  return best;
}

std::optional<SessionFile> FindActiveSession() {
  for (auto& file : scan()) {
    if (ProcessAlive(file.PID, 0)) return std::move(file);
  }
  return std::nullopt;
}

std::vector<SessionFile> FindAllActiveSessions() {
  std::vector<SessionFile> live;
  for (auto& file : scan()) {
    if (ProcessAlive(file.PID, 1)) live.push_back(std::move(file));
  }
  return live;
}

void CleanStaleSessions() {
  for (const auto& name : sessionEntries()) {
    const std::string path = JoinPath(SessionsDir(), name);
    auto file = ReadSessionFile(path);
    // A file is removed when it fails to read or decode, or when its PID is at most 1 or dead.
    if (!file || !ProcessAlive(file->PID, 1)) ::unlink(path.c_str());
  }
}

Result<SessionFile> ResolveTargetSession(const std::string& selected) {
  if (!selected.empty()) {
    // An id with "/" or ".." names no session file: it would reach outside the registry.
    if (selected.find('/') != std::string::npos || selected == "..") {
      return Fail("session " + Quote(selected) + " not found");
    }
    auto file = ReadSessionFile(SessionFilePath(selected));
    if (!file) return Fail("session " + Quote(selected) + " not found");
    // An explicit selection checks liveness with threshold 0, while automatic selection below uses
    // threshold 1.
    if (!ProcessAlive(file->PID, 0)) return Fail("session " + Quote(selected) + " is no longer running");
    return *file;
  }
  auto live = FindAllActiveSessions();
  if (live.empty()) return Fail("no active broadcast sessions found");
  // Exactly one live session is picked without asking. With several, the error lists their ids in
  // file-name order.
  if (live.size() == 1) return live.front();
  std::vector<std::string> ids;
  for (const auto& f : live) ids.push_back(f.SessionID);
  return Fail("multiple active sessions found (" + Join(ids, ", ") +
              "). Use select_session to choose one");
}

std::string ProjectRoot(const std::string& dir) {
  RunOptions options;
  options.argv = {"git", "rev-parse", "--show-toplevel"};
  options.cwd = dir;
  options.timeout = std::chrono::seconds(10);
  auto result = Run(options);
  // git's output is trimmed of its line end. A failed run, a timeout or empty output all fall back
  // to dir unchanged.
  if (result && result->ok()) {
    std::string root = Trim(result->out);
    if (!root.empty()) return root;
  }
  return dir;
}

namespace {

// Counts the messages of one transcript and finds its first prompt. Reads in large blocks:
// the scan runs in every info pane over every conversation, and transcripts grow to many
// megabytes. False when the stop was requested first.
bool readTranscript(std::FILE* in, ClaudeSessionInfo& info, std::stop_token stop) {
  // A line that does not fit in this buffer together with its line end ends the reading.
  constexpr size_t kLineBuffer = 262144;
  bool have_prompt = false;
  // Every line that parses as a JSON object counts as a message, whatever its type. The first
  // "user" line whose "message" or else "content" is a non-empty string sets FirstPrompt. A user
  // line with neither lets later user lines try again.
  auto consume = [&](const std::string& text) {
    auto json = ParseJson(text);
    if (!json || !json->is_object()) return;
    ++info.MessageCount;
    if (have_prompt || JsonStr(*json, "type") != "user") return;
    auto message = json->find("message");
    auto content = json->find("content");
    if (message != json->end() && message->is_string()) {
      info.FirstPrompt = message->get<std::string>();
    } else if (content != json->end() && content->is_string()) {
      info.FirstPrompt = content->get<std::string>();
    }
    have_prompt = !info.FirstPrompt.empty();
  };
  std::string line;
  std::vector<char> block(1 << 16);
  for (;;) {
    if (stop.stop_requested()) return false;
    // A short read from an error ends the loop the same way as end of file.
    const size_t n = std::fread(block.data(), 1, block.size(), in);
    if (n == 0) break;
    for (size_t pos = 0; pos < n;) {
      const char* start = block.data() + pos;
      // The newline is searched only in the unread part of the block. A block of "a\nbc" consumes
      // "a" and carries "bc"; a next block of "d\n" then consumes "bcd".
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', n - pos));
      const size_t len = newline != nullptr ? static_cast<size_t>(newline - start) : n - pos;
      line.append(start, len);
      // Messages after an oversized line are not counted, yet the result still counts as complete.
      if (line.size() >= kLineBuffer) return true;  // what was read before it counts
      // With no newline left, the partial line waits in line for the next block.
      if (newline == nullptr) break;
      consume(line);
      line.clear();
      pos += len + 1;
    }
  }
  // A last line with no trailing newline is still counted.
  if (!line.empty()) consume(line);
  return true;
}

}  // namespace

std::vector<ClaudeSessionInfo> ScanClaudeSessions(std::stop_token stop) {
  const std::string home = homeDir();
  const std::string cwd = workingDir();
  // Either directory being unknown gives an empty list rather than a scan of a wrong path.
  if (home.empty() || cwd.empty()) return {};
  return ScanClaudeSessionsIn(home, ProjectRoot(cwd), stop);
}

std::vector<ClaudeSessionInfo> ScanClaudeSessionsIn(const std::string& home,
                                                    const std::string& project_root,
                                                    std::stop_token stop) {
  std::string encoded = project_root;
  // Each "/" becomes "-", so "/srv/app" becomes the directory name "-srv-app".
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  const std::string dir = JoinPath(JoinPath(JoinPath(home, ".claude"), "projects"), encoded);

  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
    ::closedir(d);
  } else {
    // A project without a transcript directory yields an empty list.
    return {};
  }
  // Sorting by name fixes the order that the later time sort starts from.
  std::sort(names.begin(), names.end());

  std::vector<ClaudeSessionInfo> sessions;
  for (const auto& name : names) {
    // Only ".jsonl" files count, and those whose name begins with "agent-" are skipped.
    if (!EndsWith(name, ".jsonl") || StartsWith(name, "agent-")) continue;
    const std::string path = JoinPath(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) continue;

    ClaudeSessionInfo info;
    // The 6 characters of ".jsonl" are dropped: "abc.jsonl" gives the id "abc".
    info.SessionID = name.substr(0, name.size() - 6);
    // The modification time keeps its nanoseconds, so files written within the same second still
    // order correctly.
    info.LastUpdated = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const bool complete = readTranscript(in, info, stop);
    std::fclose(in);
    if (!complete) return {};  // stopped: the list is of no use to anyone
    // A file with no JSON-object lines is left out.
    if (info.MessageCount == 0) continue;
    // The cut is by bytes: a 60-byte prompt becomes its first 50 bytes plus "...", 53 bytes in
    // all.
    if (info.FirstPrompt.size() > 50) info.FirstPrompt = info.FirstPrompt.substr(0, 50) + "...";
    sessions.push_back(std::move(info));
  }
  // Newest first; the swap order keeps equal times as the scan found them where it can.
  for (size_t i = 0; i < sessions.size(); ++i) {
    // Each pass over i moves the newest of the remaining sessions into slot i.
    for (size_t j = i + 1; j < sessions.size(); ++j) {
      if (sessions[j].LastUpdated > sessions[i].LastUpdated) std::swap(sessions[i], sessions[j]);
    }
  }
  return sessions;
}

}  // namespace quorlane::core
