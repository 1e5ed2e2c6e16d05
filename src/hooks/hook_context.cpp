/*
 * Reads a hook's standard input to its end, parses it leniently into a JSON object, reads the
 * common string fields and looks up the broadcast session registered for the working directory.
 * Any failure along that path (read error, parse error, a field of the wrong type, or no session)
 * is written to the debug log and yields none, which the handlers take as nothing to do.
 * readStringField and readFields are also used by handlers for their own fields, with the same
 * rule that absent or null members leave the output untouched.
 */
#include "hooks/hook_context.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/debug.hpp"
#include "platform/files.hpp"
#include "platform/json_read.hpp"

namespace quorlane::hooks {

std::optional<std::string> ReadAllStdin() {
  std::string data;
  char buffer[65536];
  for (;;) {
    // Descriptor 0 is read in 64 KiB chunks until end of file; an interrupted read is retried, and
    // any other error discards what was read so far.
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

bool readStringField(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  // An absent or null member leaves out as it was, so the caller's initial value (usually "")
  // stands.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readFields(const Json& input,
                std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Stops at the first field of the wrong type; fields listed before it may already have been
  // written.
  for (const auto& [key, out] : fields) {
    if (!readStringField(input, key, *out)) return false;
  }
  return true;
}

Result<Json> parseHookObject(std::string_view text) {
  // A cut emoji or a stray byte spoils one character, not the whole event.
  auto parsed = ParseJsonLenient(text);
  if (!parsed) return tl::unexpected(parsed.error());
  // Input that is the JSON literal null becomes an empty object, so every later field lookup finds
  // nothing.
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object())
    return Fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object");
  return std::move(*parsed);
}

std::optional<HookInput> findSessionForInput(std::string stdin_bytes) {
  HookInput result;
  auto parsed = parseHookObject(stdin_bytes);
  if (!parsed) {
    core::DebugLog("hookReadStdin: json unmarshal error: {}", parsed.error().message);
    return std::nullopt;
  }
  result.input = std::move(*parsed);
  if (!readStringField(result.input, "cwd", result.cwd) ||
      !readStringField(result.input, "transcript_path", result.transcript_path) ||
      !readStringField(result.input, "session_id", result.claude_session_id)) {
    core::DebugLog("hookReadStdin: json unmarshal error: {}", "a field is not a string");
    return std::nullopt;
  }
  // A missing, null or empty "cwd" falls back to the hook process's own working directory.
  if (result.cwd.empty()) result.cwd = WorkingDir();
  auto session = core::FindSessionByWorkspace(result.cwd);
  if (!session) {
    core::DebugLog("hookReadStdin: no session found for cwd={}", result.cwd);
    return std::nullopt;
  }
  result.session = std::move(*session);
  core::DebugLog("hookReadStdin: found session sessionId={}, claudeSessionId={}",
                 result.session.SessionID, result.claude_session_id);
  // The raw bytes are moved in last, and only once a session was found.
  result.stdin_bytes = std::move(stdin_bytes);
  return result;
}

std::optional<HookInput> hookReadStdinAndFindSession() {
  auto data = ReadAllStdin();
  if (!data) {
    core::DebugLog("hookReadStdin: stdin read error: {}", std::strerror(errno));
    return std::nullopt;
  }
  return findSessionForInput(std::move(*data));
}

}  // namespace quorlane::hooks
