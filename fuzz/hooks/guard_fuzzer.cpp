// The command guard over arbitrary commands, and its handler over arbitrary hook input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hooks/guard.hpp"
#include "hooks/handlers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlane::hooks;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  KillVerdict verdict = dangerousProcessKill(text);
  if (verdict.dangerous == verdict.description.empty()) std::abort();
  HookOutcome outcome = handleGuardInput(text);
  if (outcome.status != 0 && outcome.status != 2) std::abort();
  return 0;
}
