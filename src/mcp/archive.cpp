// The workspace archive sent to the service when the agent ends its broadcast.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <zip.h>

#include "core/debug.hpp"
#include "mcp/media.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::mcp {
namespace {

const std::set<std::string> kSkipDirs = {"node_modules", ".git", ".next", "__pycache__",
                                         ".venv",        "venv", "dist",  "build"};

// The names in dir in byte order; empty when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Adds the regular files under root/relative to the archive. Symbolic links are not
// followed: a link to a file outside the workspace must not carry that file to the service.
void addTree(zip_t* archive, const std::string& root, const std::string& relative) {
  const std::string dir = relative.empty() ? root : JoinPath(root, relative);
  for (const auto& name : sortedEntries(dir)) {
    if (kSkipDirs.count(name) != 0) continue;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string full = JoinPath(root, rel);
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      addTree(archive, root, rel);
      continue;
    }
    if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kArchiveMemberLimit) continue;
    // A file that cannot be read leaves an empty entry.
    std::string data = ReadFile(full).value_or("");
    void* copy = data.empty() ? nullptr : std::malloc(data.size());
    if (copy != nullptr) std::memcpy(copy, data.data(), data.size());
    zip_source_t* source = zip_source_buffer(archive, copy, copy ? data.size() : 0, 1);
    if (source == nullptr) {
      std::free(copy);
      continue;
    }
    const zip_int64_t index = zip_file_add(archive, rel.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
    // Names and content only: no time stamps or permissions of this machine.
    zip_file_set_dostime(archive, i, 0, 0, 0);
    zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0);
  }
}

}  // namespace

std::string DirectoryZip(const std::string& dir) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return {};
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    return {};
  }
  zip_source_keep(buffer);  // read back after the archive is closed
  addTree(archive, dir, "");
  std::string bytes;
  const bool any = zip_get_num_entries(archive, 0) > 0;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    return {};
  }
  zip_stat_t stat;
  if (any && zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
    bytes.resize(static_cast<size_t>(stat.size));
    const zip_int64_t n = zip_source_read(buffer, bytes.data(), stat.size);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

std::string BuildWorkspaceArchive(const std::string& dir) {
  RunOptions options;
  options.argv = {"git", "-C", dir, "archive", "--format=zip", "HEAD"};
  options.timeout = std::chrono::minutes(2);
  auto result = Run(options);
  if (result && result->ok() && !result->out.empty()) {
    core::WriteStderrLine("[workspace-archive] git archive ok (" +
                          std::to_string(result->out.size()) + " bytes)");
    return std::move(result->out);
  }
  std::string zip = DirectoryZip(dir);
  core::WriteStderrLine("[workspace-archive] dir zip ok (" + std::to_string(zip.size()) +
                        " bytes)");
  return zip;
}

void uploadWorkspaceArchive(const std::string& dir, const std::string& host,
                            const std::string& scheme, const std::string& session_id,
                            std::chrono::milliseconds timeout) {
  std::string archive = BuildWorkspaceArchive(dir);
  if (archive.empty()) {
    core::WriteStderrLine("[workspace-archive] no data to upload");
    return;
  }
  HttpRequest request;
  request.method = "PUT";
  request.url =
      scheme + "://" + host + "/api/lives/sessions/" + UrlEncode(session_id) + "/workspace-archive";
  request.headers = {{"Content-Type", "application/zip"}};
  if (const std::string token = Getenv("ORVANTA_TOKEN"); !token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  request.body = std::move(archive);
  request.timeout = timeout;
  auto reply = HttpDo(request);
  if (!reply) {
    core::WriteStderrLine("[workspace-archive] upload error: " + reply.error().message);
    return;
  }
  core::WriteStderrLine("[workspace-archive] upload status: " + std::to_string(reply->status));
}

}  // namespace quorlane::mcp
