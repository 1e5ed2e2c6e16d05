#pragma once
// Media sharing: small images travel inline to the service (and the orchestrator counts them
// as waiting for approval); other files are uploaded first and announced by reference. Also
// the workspace archive uploaded when the broadcast ends.

#include <chrono>
#include <cstddef>
#include <string>

#include "mcp/tools.hpp"

namespace quorlane::mcp {

// Images below this size are sent inline as data URLs.
inline constexpr std::size_t kInlineImageLimit = 1 << 20;
// Larger files are left out of the directory archive.
inline constexpr std::size_t kArchiveMemberLimit = 10 << 20;

struct FileKind {
  std::string mimeType;   // "image/png", … "application/octet-stream"
  std::string mediaType;  // "image", "video", "document" or "other"
};

// By the extension of the last path element, compared in lower case.
FileKind KindForPath(const std::string& path);

// "share_media" (and "share_image" with its path) for the selected or only broadcast.
ToolResult ShareMedia(ToolContext& context, const std::string& path, const std::string& caption);

// "http" for hosts beginning "localhost" or "127.", else "https".
std::string UploadScheme(const std::string& host);

// The workspace as a zip: HEAD's committed tree when git can give it, else the directory
// tree without build and dependency folders. Empty when there is nothing; an error when git
// ran out of time.
Result<std::string> BuildWorkspaceArchive(
    const std::string& dir, std::chrono::milliseconds git_timeout = std::chrono::minutes(2));

// A zip of the regular files under dir (relative names, "/" separators, Deflate), leaving
// out the excluded directories and files over the member limit.
std::string DirectoryZip(const std::string& dir);

// Builds the archive and PUTs it to the service; the outcome goes to standard error only.
void uploadWorkspaceArchive(const std::string& dir, const std::string& host,
                            const std::string& scheme, const std::string& session_id,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace quorlane::mcp
