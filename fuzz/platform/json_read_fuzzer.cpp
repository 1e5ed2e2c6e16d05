// Outside JSON read leniently (hook input, transcript records) and strictly (chat records,
// queued images): the repair keeps valid text as it is and yields valid UTF-8, lenient
// parsing agrees with strict parsing wherever that succeeds, and the record decoders take
// whatever value comes out.
#include <cstddef>
#include <cstdint>
#include <string>

#include <utf8proc.h>

#include "core/status.hpp"
#include "platform/json_read.hpp"

using namespace quorlane;

namespace {

bool validUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = RepairJsonText(text);
  if (!validUtf8(repaired)) __builtin_trap();
  auto strict = ParseJson(text);
  auto lenient = ParseJsonLenient(text);
  if (strict && (!lenient || *lenient != *strict)) __builtin_trap();
  if (strict && repaired != text) __builtin_trap();
  if (lenient) {
    (void)core::ChatMsg::FromJson(*lenient);
    (void)core::PendingImage::FromJson(*lenient);
    std::string s;
    int64_t i = 0;
    int n = 0;
    bool b = false;
    (void)ReadStringMember(*lenient, "a", s);
    (void)ReadIntMember(*lenient, "a", i);
    (void)ReadIntMember(*lenient, "a", n);
    (void)ReadBoolMember(*lenient, "a", b);
  }
  return 0;
}
