// The workspace archive sent to the service when the agent ends its broadcast.

#include <dirent.h>
#include <dlfcn.h>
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

// libzip is loaded on first use, like libcurl: Debian's libzip depends on the shared
// libcrypto, and linking it would load that into every role at start-up, next to the
// OpenSSL we link in (slower hook starts, 1.4 MiB more in the orchestrator).
struct ZipApi {
  // Each member has the exact type of the libzip function it stands for, so calls through it are
  // checked against zip.h. All members stay null until zipApi resolves them.
  decltype(&::zip_close) close = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_file_add) file_add = nullptr;
  decltype(&::zip_file_set_dostime) file_set_dostime = nullptr;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_set_file_compression) set_file_compression = nullptr;
  decltype(&::zip_source_buffer) source_buffer = nullptr;
  decltype(&::zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&::zip_source_close) source_close = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_source_keep) source_keep = nullptr;
  decltype(&::zip_source_open) source_open = nullptr;
  decltype(&::zip_source_read) source_read = nullptr;
  decltype(&::zip_source_stat) source_stat = nullptr;
};

template <typename Fn>
bool resolveSymbol(Fn& out, void* handle, const char* name) {
  // A missing symbol leaves out null and returns false.
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  return out != nullptr;
}

// The entry points, or null when libzip cannot be loaded.
const ZipApi* zipApi() {
  // Function-local statics make the load run once per process, with thread-safe initialisation. A
  // failed load is never retried, and the handle is never closed.
  static ZipApi api;
  static const bool loaded = [] {
    // Only the soname libzip.so.4 is tried; RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    void* handle = ::dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    auto load = [handle](auto& out, const char* name) { return resolveSymbol(out, handle, name); };
    // && stops at the first missing symbol, so one absent function is enough to disable the
    // directory zip.
    return load(api.close, "zip_close") && load(api.discard, "zip_discard") &&
           load(api.error_init, "zip_error_init") && load(api.file_add, "zip_file_add") &&
           load(api.file_set_dostime, "zip_file_set_dostime") &&
           load(api.file_set_external_attributes, "zip_file_set_external_attributes") &&
           load(api.get_num_entries, "zip_get_num_entries") &&
           load(api.open_from_source, "zip_open_from_source") &&
           load(api.set_file_compression, "zip_set_file_compression") &&
           load(api.source_buffer, "zip_source_buffer") &&
           load(api.source_buffer_create, "zip_source_buffer_create") &&
           load(api.source_close, "zip_source_close") && load(api.source_free, "zip_source_free") &&
           load(api.source_keep, "zip_source_keep") && load(api.source_open, "zip_source_open") &&
           load(api.source_read, "zip_source_read") && load(api.source_stat, "zip_source_stat");
  }();
  return loaded ? &api : nullptr;
}

// Matched by bare name at any depth, and applied to files as well as directories.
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
  // Sorting makes the entry order the same on every run, whatever order readdir returns.
  std::sort(names.begin(), names.end());
  return names;
}

// Adds the regular files under root/relative to the archive. Symbolic links are not
// followed: a link to a file outside the workspace must not carry that file to the service.
void addTree(const ZipApi& api, zip_t* archive, const std::string& root,
             const std::string& relative) {
  const std::string dir = relative.empty() ? root : JoinPath(root, relative);
  for (const auto& name : sortedEntries(dir)) {
    if (kSkipDirs.count(name) != 0) continue;
    // Archive names use '/' and are relative to root: with root /w, the file /w/src/a.c becomes
    // src/a.c.
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string full = JoinPath(root, rel);
    struct stat info {};
    // lstat rather than stat sees a link as a link, so it falls through as a non-regular entry.
    if (::lstat(full.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      addTree(api, archive, root, rel);
      continue;
    }
    // Files above kArchiveMemberLimit bytes are left out entirely.
    if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kArchiveMemberLimit) continue;
    // A file that cannot be read leaves an empty entry.
    std::string data = ReadFile(full).value_or("");
    // data dies at the end of the iteration, so libzip gets its own malloc'd copy, which it frees
    // itself (freep 1) once the source exists. An empty file gets a null, zero-length buffer.
    void* copy = data.empty() ? nullptr : std::malloc(data.size());
    if (copy != nullptr) std::memcpy(copy, data.data(), data.size());
    zip_source_t* source = api.source_buffer(archive, copy, copy ? data.size() : 0, 1);
    if (source == nullptr) {
      std::free(copy);
      continue;
    }
    const zip_int64_t index = api.file_add(archive, rel.c_str(), source, ZIP_FL_ENC_UTF_8);
    // After a failed add the source still belongs to this code and is freed here; after a
    // successful add the archive owns it.
    if (index < 0) {
      api.source_free(source);
      continue;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    api.set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
    // Names and content only: no time stamps or permissions of this machine.
    api.file_set_dostime(archive, i, 0, 0, 0);
    api.file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0);
  }
}

}  // namespace

std::string DirectoryZip(const std::string& dir) {
  const ZipApi* loaded = zipApi();
  // Returns the empty string when libzip is missing, when any step fails, or when no file was
  // added.
  if (loaded == nullptr) return {};
  const ZipApi& api = *loaded;
  zip_error_t error;
  api.error_init(&error);
  zip_source_t* buffer = api.source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return {};
  zip_t* archive = api.open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    api.source_free(buffer);
    return {};
  }
  api.source_keep(buffer);  // read back after the archive is closed
  addTree(api, archive, dir, "");
  std::string bytes;
  // Counted before close, because close frees the archive; with no entries nothing is read back
  // and the result stays empty.
  const bool any = api.get_num_entries(archive, 0) > 0;
  if (api.close(archive) != 0) {
    api.discard(archive);
    api.source_free(buffer);
    return {};
  }
  zip_stat_t stat;
  if (any && api.source_stat(buffer, &stat) == 0 && api.source_open(buffer) == 0) {
    bytes.resize(static_cast<size_t>(stat.size));
    const zip_int64_t n = api.source_read(buffer, bytes.data(), stat.size);
    // A negative read gives an empty result rather than partial bytes.
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    api.source_close(buffer);
  }
  api.source_free(buffer);
  return bytes;
}

Result<std::string> BuildWorkspaceArchive(const std::string& dir,
                                          std::chrono::milliseconds git_timeout) {
  RunOptions options;
  // git archive of HEAD carries only committed files.
  options.argv = {"git", "-C", dir, "archive", "--format=zip", "HEAD"};
  options.timeout = git_timeout;
  auto result = Run(options);
  // A zip of the directory would carry uncommitted and untracked files: after a time-out
  // nothing is sent rather than that.
  if (result && result->timed_out) {
    return Fail("git archive timed out after " +
                FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(git_timeout)));
  }
  // A git that fails to start, fails or prints nothing, as in a directory with no repository or no
  // commit, falls back to zipping the directory.
  if (result && result->ok() && !result->out.empty()) {
    core::WriteStderrLine("[workspace-archive] git archive ok (" +
                          std::to_string(result->out.size()) + " bytes)");
    return std::move(result->out);
  }
  std::string zip = DirectoryZip(dir);
  core::WriteStderrLine("[workspace-archive] dir zip ok (" + std::to_string(zip.size()) +
                        " bytes)");
  // The zip may be empty, which uploadWorkspaceArchive treats as nothing to upload.
  return zip;
}

void uploadWorkspaceArchive(const std::string& dir, const std::string& host,
                            const std::string& scheme, const std::string& session_id,
                            std::chrono::milliseconds timeout) {
  // The git step runs with BuildWorkspaceArchive's default time-out; timeout only bounds the
  // upload.
  auto built = BuildWorkspaceArchive(dir);
  if (!built) {
    core::WriteStderrLine("[workspace-archive] " + built.error().message + "; nothing uploaded");
    return;
  }
  std::string archive = std::move(*built);
  if (archive.empty()) {
    core::WriteStderrLine("[workspace-archive] no data to upload");
    return;
  }
  HttpRequest request;
  request.method = "PUT";
  request.url =
      scheme + "://" + host + "/api/lives/sessions/" + UrlEncode(session_id) + "/workspace-archive";
  request.headers = {{"Content-Type", "application/zip"}};
  // The token comes from ORVANTA_TOKEN, not from the token store the permission hook uses. Without
  // it the upload goes out with no Authorization header.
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
  // The HTTP status is only logged, whatever it is; nothing is retried.
  core::WriteStderrLine("[workspace-archive] upload status: " + std::to_string(reply->status));
}

}  // namespace quorlane::mcp
