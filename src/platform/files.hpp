#pragma once
// File helpers: whole-file reads and writes that never leave a half-written file behind.

#include <string>
#include <sys/types.h>

#include "platform/error.hpp"

namespace quorlane {

// Writes data to a temporary file in the same directory with the given mode, then renames
// it over path, so a reader sees the old or the new content, never a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

// Creates the directory and its parents with the mode (existing ones are left alone).
Status MakeDirs(const std::string& path, mode_t mode);

std::string JoinPath(std::string_view a, std::string_view b);

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

// The working directory, or empty when it cannot be found.
std::string WorkingDir();

}  // namespace quorlane
