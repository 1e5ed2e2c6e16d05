// Feeds arbitrary bytes to the frame reader as a peer's stream, in chunks whose sizes come
// from the input too, and reads frames until the stream fails.

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "websocket/websocket.hpp"

namespace {

using namespace quorlane;

class FuzzStream : public websocket::ByteStream {
 public:
  FuzzStream(const uint8_t* data, size_t size, size_t chunk)
      : m_data(data), m_size(size), m_chunk(chunk) {}
  Result<size_t> Read(char* out, size_t size) override {
    const size_t n = std::min({size, m_chunk, m_size - m_pos});
    std::memcpy(out, m_data + m_pos, n);
    m_pos += n;
    return n;
  }
  Status Write(std::string_view) override { return Ok(); }
  void Close() override {}

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  size_t m_chunk;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  auto stream = std::make_shared<FuzzStream>(data + 1, size - 1, chunk);
  websocket::Reader reader(stream);
  size_t consumed = 0;
  while (auto frame = websocket::ReadFrame(reader)) {
    if (frame->opcode > 15) throw std::logic_error("opcode out of range");
    consumed += frame->payload.size();
    if (consumed > size) throw std::logic_error("payload longer than the input");
  }
  return 0;
}
