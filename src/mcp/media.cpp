/*
 * Implements the share_media tool and its helpers. ShareMedia checks the path is a regular file,
 * reads it, classifies it by extension with KindForPath and resolves the target session, then
 * picks one of two routes. Images under kInlineImageLimit become a base64 data URL, posted as an
 * image_share metadata record and announced to the orchestrator over its control socket. Every
 * other file is POSTed to the service's upload endpoint and announced as a media_share record
 * carrying the returned id and URL. Both routes mark the record pending and answer with a text for
 * the agent.
 */
#include "mcp/media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>

#include "auth/encoding.hpp"
#include "control/control_client.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "hooks/metadata.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/json_read.hpp"

namespace quorlane::mcp {
namespace {

struct KindEntry {
  const char* extension;
  const char* mimeType;
  const char* mediaType;
};

// Extensions are matched exactly against these lower-case keys; anything not listed falls back to
// application/octet-stream and other in KindForPath.
constexpr KindEntry kKinds[] = {
    {".png", "image/png", "image"},          {".jpg", "image/jpeg", "image"},
    {".jpeg", "image/jpeg", "image"},        {".gif", "image/gif", "image"},
    {".webp", "image/webp", "image"},        {".svg", "image/svg+xml", "image"},
    {".mp4", "video/mp4", "video"},          {".webm", "video/webm", "video"},
    {".pdf", "application/pdf", "document"}, {".html", "text/html", "document"},
};

// Splits on the last "/", so "a/b/c.png" gives "c.png" and a path without a slash is returned
// whole.
std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string base64(const std::string& bytes) {
  // Base64 takes four characters per started group of three bytes: 5 bytes give 4*((5+2)/3) = 8
  // characters; the string is then cut to the length EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, so the byte 0x3f becomes "3f"; the four random bytes of an image id give
    // eight characters.
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// Query escaping as forms do it: a blank becomes "+".
std::string queryEscape(const std::string& value) {
  std::string escaped = UrlEncode(value);
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Each "%20" that UrlEncode produced becomes "+" and the index skips its two remaining
    // characters; every other escape passes through unchanged.
    if (escaped.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

ToolResult shareInline(ToolContext& context, const core::SessionFile& session, const FileKind& kind,
                       const std::string& data, const std::string& caption) {
  core::PendingImage image;
  image.ImageID = hex(auth::RandomBytes(4));
  // The data URL embeds the MIME type, e.g. "data:image/png;base64,<base64 of the file>".
  image.ImageData = "data:" + kind.mimeType + ";base64," + base64(data);
  image.Caption = caption;
  image.Timestamp = hooks::NowSeconds();
  // The metadata record carries the full data URL alongside the id, caption and pending status.
  Json record = hooks::NewMetadata(session, "image_share", image.Timestamp);
  record["imageId"] = image.ImageID;
  record["imageData"] = image.ImageData;
  record["caption"] = caption;
  record["status"] = "pending";
  hooks::PostMetadataRecord(session, record);
  // The orchestrator counts the image as waiting for approval; its answer does not matter.
  (void)control::ControlHTTPRequestWithBody(context.socketPath, "POST", "/image-queued",
                                            DumpJson(image.ToJson()));
  // The false flag marks success; every failure path in this file sets it to true.
  return {"Image queued for approval (id: " + image.ImageID + ")", false};
}

ToolResult shareUpload(const core::SessionFile& session, const FileKind& kind,
                       const std::string& data, const std::string& name,
                       const std::string& caption) {
  // The host falls back from the session's ServerHost to the ORVANTA_SERVER environment variable
  // to core::kDefaultServerHost, the first non-empty one winning.
  std::string host = session.ServerHost;
  if (host.empty()) host = Getenv("ORVANTA_SERVER");
  if (host.empty()) host = core::kDefaultServerHost;
  HttpRequest request;
  request.method = "POST";
  request.url = UploadScheme(host) + "://" + host +
                "/api/lives/media/upload?sessionId=" + UrlEncode(session.SessionID) +
                "&mimeType=" + queryEscape(kind.mimeType) + "&fileName=" + queryEscape(name);
  request.headers = {{"Content-Type", kind.mimeType}};
  request.body = data;
  auto reply = HttpDo(request);
  if (!reply) return {"Upload failed: " + reply.error().message, true};
  // Any status other than 200 is a failure, and its body is not read.
  if (reply->status != 200) return {"Upload failed", true};
  auto parsed = ParseJson(reply->body);
  if (!parsed) return {"Failed to parse upload response: " + parsed.error().message, true};
  if (!parsed->is_object()) return {"Failed to parse upload response: not a JSON object", true};
  std::string media_id, url;
  // Both mediaId and url must read as strings; the first member that fails stops the share before
  // any record is posted.
  for (auto st :
       {ReadStringMember(*parsed, "mediaId", media_id), ReadStringMember(*parsed, "url", url)}) {
    if (!st) return {"Failed to parse upload response: " + st.error().message, true};
  }
  Json record = hooks::NewMetadata(session, "media_share", hooks::NowSeconds());
  record["mediaId"] = media_id;
  record["url"] = url;
  record["mimeType"] = kind.mimeType;
  record["mediaType"] = kind.mediaType;
  record["fileName"] = name;
  record["caption"] = caption;
  record["status"] = "pending";
  hooks::PostMetadataRecord(session, record);
  return {"Media queued for approval (id: " + media_id + ", type: " + kind.mediaType +
              ", size: " + std::to_string(data.size()) + " bytes)",
          false};
}

}  // namespace

FileKind KindForPath(const std::string& path) {
  const std::string name = baseName(path);
  // The dot is sought in the base name only, so "v1.2/notes" has no extension, and case is folded,
  // so "photo.JPG" maps to image/jpeg.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string extension = name.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& kind : kKinds) {
      if (extension == kind.extension) return {kind.mimeType, kind.mediaType};
    }
  }
  return {"application/octet-stream", "other"};
}

std::string UploadScheme(const std::string& host) {
  return StartsWith(host, "localhost") || StartsWith(host, "127.") ? "http" : "https";
}

ToolResult ShareMedia(ToolContext& context, const std::string& path, const std::string& caption) {
  // Only regular files: reading a FIFO or a device could hold the agent forever.
  struct stat info {};
  // A failed stat does not stop here; ReadFile then reports the missing or unreadable path.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return {"Failed to read file: " + path + " is not a regular file", true};
  }
  auto data = ReadFile(path);
  if (!data) return {"Failed to read file: " + data.error().message, true};
  const FileKind kind = KindForPath(path);
  // The session is resolved only after the file is read, so a bad path is reported before any
  // session error.
  auto session = core::ResolveTargetSession(context.selectedSession);
  if (!session) return {session.error().message, true};
  // The limit is strict: a PNG of exactly 1048576 bytes (1 << 20) is uploaded, and videos and
  // documents of any size always take the upload route.
  if (kind.mediaType == "image" && data->size() < kInlineImageLimit) {
    return shareInline(context, *session, kind, *data, caption);
  }
  return shareUpload(*session, kind, *data, baseName(path), caption);
}

}  // namespace quorlane::mcp
