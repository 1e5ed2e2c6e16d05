#pragma once
// File helpers: whole-file reads and writes that never leave a half-written file behind.

#include <sys/types.h>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorlane {

// Writes data to a temporary file in the same directory with the given mode, then renames
// it over path, so a reader sees the old or the new content, never a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

// Writes all of text to the descriptor, going on after short writes and EINTR; false when the
// descriptor takes no more (a closed pipe).
bool WriteAll(int fd, std::string_view text);

// Creates the directory and its parents with the mode (existing ones are left alone).
Status MakeDirs(const std::string& path, mode_t mode);

std::string JoinPath(std::string_view a, std::string_view b);

// Fixes the executable path at process start, from the path we were started by (argv[0]):
// a relative path is joined to the working directory, a bare name is looked up on PATH.
// Read once, so an upgrade of the binary while we run (which makes /proc/self/exe end in
// " (deleted)") still names the installed file. Falls back to /proc/self/exe.
void InitExecutablePath(std::string_view start_path);

// The absolute path of the running executable, as fixed at start.
Result<std::string> ExecutablePath();

// $HOME, else the user's home from the password database; empty when neither is known.
std::string HomeDir();

// A leading "~" or "~/" replaced by the home directory, as the shell would before quoting
// takes that chance away; other paths come back unchanged.
std::string ExpandHome(std::string_view path);

// The working directory, or empty when it cannot be found.
std::string WorkingDir();

}  // namespace quorlane
