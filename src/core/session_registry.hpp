#pragma once
// The state directory and the session registry: one small JSON file per running broadcast,
// written by the orchestrator that owns it and read by every other role to find "its"
// broadcast. Also the scan of Claude Code's transcripts of the current project.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/status.hpp"
#include "platform/error.hpp"

namespace quorlane::core {

struct SessionFilePaneEntry {
  std::string PaneID;
  std::string ClaudeSessionID;
  bool operator==(const SessionFilePaneEntry&) const = default;
};

struct SessionFile {
  std::string SessionID;
  std::string BroadcastID;
  std::string ServerHost;
  std::string Workspace;
  std::string Owner;
  std::string Project;
  int64_t StartedAt = 0;
  int PID = 0;
  std::string ClaudeSessionID;
  std::vector<SessionFilePaneEntry> Panes;

  OrderedJson ToJson() const;
  static Result<SessionFile> FromJson(const Json& value);
  bool operator==(const SessionFile&) const = default;
};

// QUORLANE_HOME/.quorlane when QUORLANE_HOME is set, else ~/.quorlane.
std::string QuorlaneDir();
std::string SessionsDir();
std::string TranscriptCursorDir(const std::string& session_id);
std::string SessionFilePath(const std::string& session_id);

// Written through a temporary file and a rename, so readers never meet half a file.
Status WriteSessionFile(const SessionFile& file);
Result<SessionFile> ReadSessionFile(const std::string& path);
void DeleteSessionFile(const std::string& session_id);

// Whether the process answers the null signal (pid above the threshold).
bool ProcessAlive(int pid, int threshold);

std::optional<SessionFile> FindSessionByWorkspace(const std::string& cwd);
std::optional<SessionFile> FindActiveSession();
std::vector<SessionFile> FindAllActiveSessions();
void CleanStaleSessions();
Result<SessionFile> ResolveTargetSession(const std::string& selected_session_id);

// Claude Code conversations of the current project, newest first; empty when the stop was
// requested before the scan finished.
std::vector<ClaudeSessionInfo> ScanClaudeSessions(std::stop_token stop = {});
// The same for a given home and project root (the scan above uses $HOME and git's top level).
std::vector<ClaudeSessionInfo> ScanClaudeSessionsIn(const std::string& home,
                                                    const std::string& project_root,
                                                    std::stop_token stop = {});

// The git top-level directory of dir, or dir itself when git fails.
std::string ProjectRoot(const std::string& dir);

}  // namespace quorlane::core
