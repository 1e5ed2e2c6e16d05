// The service's vote reply, and the permission question over arbitrary tool input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hooks/permission.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = hooks::ParseVoteReply(text);
  // Any failed parse must still carry an error message; an empty one aborts the run.
  if (!reply && reply.error().message.empty()) std::abort();
  if (auto parsed = ParseJson(text)) {
    std::string question = hooks::PermissionQuestion("Bash", *parsed);
    // rfind at position 0 tests a prefix: the question must start with the tool name whatever
    // input it got.
    if (question.rfind("Bash", 0) != 0) std::abort();
    (void)DumpJson(Json{{"question", question}});
  }
  return 0;
}
