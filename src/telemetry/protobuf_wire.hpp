#pragma once
// Protobuf wire format, just enough for OTLP: a writer that appends fields (nested messages
// are built first and added as bytes) and a bounds-checked reader.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlane::telemetry {

enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Appends protobuf fields; nested messages are built first and added as bytes.
class PbWriter {
 public:
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      m_out += static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    m_out += static_cast<char>(value);
  }
  void key(std::uint32_t field, Wire wire) { varint((std::uint64_t{field} << 3) | wire); }
  void bytes(std::uint32_t field, std::string_view data) {
    key(field, kLength);
    varint(data.size());
    m_out.append(data);
  }
  template <std::size_t N>
  void bytes(std::uint32_t field, const std::array<std::uint8_t, N>& data) {
    bytes(field, std::string_view(reinterpret_cast<const char*>(data.data()), N));
  }
  void uint(std::uint32_t field, std::uint64_t value) {
    if (value == 0) return;
    key(field, kVarint);
    varint(value);
  }
  void fixed64(std::uint32_t field, std::uint64_t value) {
    key(field, kFixed64);
    for (int i = 0; i < 8; ++i) m_out += static_cast<char>(value >> (8 * i));
  }
  void fixed32(std::uint32_t field, std::uint32_t value) {
    key(field, kFixed32);
    for (int i = 0; i < 4; ++i) m_out += static_cast<char>(value >> (8 * i));
  }
  std::string take() { return std::move(m_out); }

 private:
  std::string m_out;
};

class PbReader {
 public:
  explicit PbReader(std::string_view data) : m_data(data) {}
  bool done() const { return m_pos >= m_data.size(); }
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (m_pos >= m_data.size()) return false;
      const auto byte = static_cast<std::uint8_t>(m_data[m_pos++]);
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  // Reads one field: varint and fixed values go to `scalar`, length-delimited bytes to
  // `payload`. False on truncated or malformed input.
  bool field(std::uint32_t& number, std::uint32_t& wire, std::uint64_t& scalar,
             std::string_view& payload) {
    std::uint64_t key = 0;
    if (!varint(key)) return false;
    number = static_cast<std::uint32_t>(key >> 3);
    wire = static_cast<std::uint32_t>(key & 7);
    switch (wire) {
      case kVarint:
        return varint(scalar);
      case kFixed64:
        return fixed(8, scalar);
      case kFixed32:
        return fixed(4, scalar);
      case kLength: {
        std::uint64_t n = 0;
        if (!varint(n) || n > m_data.size() - m_pos) return false;
        payload = m_data.substr(m_pos, n);
        m_pos += n;
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool fixed(std::size_t n, std::uint64_t& value) {
    if (n > m_data.size() - m_pos) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      value |= std::uint64_t{static_cast<std::uint8_t>(m_data[m_pos + i])} << (8 * i);
    }
    m_pos += n;
    return true;
  }
  std::string_view m_data;
  std::size_t m_pos = 0;
};

// Calls fn(number, wire, scalar, payload) for each field of a message until fn returns false.
// False when fn stopped or the input is malformed.
template <typename Fn>
bool ForEachField(std::string_view data, Fn&& fn) {
  PbReader reader(data);
  while (!reader.done()) {
    std::uint32_t number = 0, wire = 0;
    std::uint64_t scalar = 0;
    std::string_view payload;
    if (!reader.field(number, wire, scalar, payload)) return false;
    if (!fn(number, wire, scalar, payload)) return false;
  }
  return true;
}

}  // namespace quorlane::telemetry
