#pragma once
// What every hook handler shares: the answer it gives Claude Code, the input it read and the
// broadcast it belongs to.

#include <initializer_list>
#include <optional>
#include <string>

#include "core/session_registry.hpp"
#include "platform/json.hpp"

namespace quorlane::hooks {

// A handler's answer. RunHook writes out to standard output (no line feed added) and err to
// standard error, ends the spans, flushes tracing and only then returns the status.
struct HookOutcome {
  int status = 0;
  std::string out;
  std::string err;
};

// The result of reading standard input and finding the broadcast of its working directory.
struct HookInput {
  std::string stdin_bytes;
  Json input;  // the parsed object (null parsed as an empty object)
  core::SessionFile session;
  std::string cwd;
  std::string transcript_path;
  std::string claude_session_id;
};

// Reads standard input to its end; none on a read error.
std::optional<std::string> ReadAllStdin();

// Reads standard input, parses it and finds the broadcast whose workspace holds "cwd" (or the
// process's working directory). None means there is nothing to do: the hook exits 0 silently.
std::optional<HookInput> hookReadStdinAndFindSession();
// The same over given input text (tests, fuzzing).
std::optional<HookInput> findSessionForInput(std::string stdin_bytes);

// Reads an optional string member into out. False when the member is there but is neither a
// string nor null: such input is refused as a whole, as a typed decoder would.
bool readStringField(const Json& object, const char* key, std::string& out);

// The input object's string fields of one handler; false when one has the wrong type.
bool readFields(const Json& input,
                std::initializer_list<std::pair<const char*, std::string*>> fields);

// Parses hook input text into an object. A JSON null is taken as an empty object; anything
// else that is not an object is an error.
Result<Json> parseHookObject(std::string_view text);

}  // namespace quorlane::hooks
