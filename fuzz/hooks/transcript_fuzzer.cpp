// The transcript reader over arbitrary file contents: the bytes consumed never pass the
// data, and the extractors accept whatever records come out. A small line limit lets the
// fuzzer reach the over-long line paths.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hooks/transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlane::hooks;
  if (size == 0) return 0;
  for (std::size_t max_line : {std::size_t{64}, kMaxTranscriptLine}) {
    std::FILE* file = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file) return 0;
    TranscriptScan scan = ScanTranscript(file, max_line);
    std::fclose(file);
    if (scan.consumed > size) std::abort();
    (void)extractUsageFromTranscript(scan.records);
    (void)extractToolUseIDs(scan.records);
    (void)extractAssistantText(scan.records);
  }
  return 0;
}
