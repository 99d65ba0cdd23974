// The compact encoding of tickets, reports and manifests: unsigned LEB128 varints, raw fixed
// arrays, length-prefixed byte strings and texts, one-byte booleans and option markers, and
// enumerations as a varint index. There are no tags: a reader knows the layout. Every read is
// bounded by the input; nothing is reserved from an unchecked count. Plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennoak::encoding {

struct CompactError {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,
    BadVarint,
    BadBool,
    BadUtf8,
    BadOption,
    BadValue,
  };
  Kind kind;
  std::string_view message() const;
  bool operator==(const CompactError&) const = default;
};

// The one varint writer: the bytes go to `out`, and the count (1 to 10) is the answer.
std::size_t varint_bytes(std::uint64_t value, std::span<std::uint8_t, 10> out);
void encode_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
void encode_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void encode_text(std::vector<std::uint8_t>& out, std::string_view text);
void encode_bool(std::vector<std::uint8_t>& out, bool value);
void encode_fixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_utf8(std::span<const std::uint8_t> bytes);
inline bool is_utf8(std::string_view text) {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A position within a byte slice; each read advances past what it consumed.
class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> input) : input_(input) {}

  std::expected<std::uint64_t, CompactError> varint64() { return varint(10, 0x01); }
  std::expected<std::uint32_t, CompactError> varint32();
  std::expected<std::uint16_t, CompactError> varint16();
  std::expected<std::uint8_t, CompactError> byte();
  std::expected<bool, CompactError> boolean();
  // The marker of an optional value: true when a value follows.
  std::expected<bool, CompactError> option();
  // An enumeration's variant index; BadValue when it names none of `count` variants.
  std::expected<std::uint32_t, CompactError> variant(std::uint32_t count);
  std::expected<std::string, CompactError> text();
  std::expected<std::vector<std::uint8_t>, CompactError> bytes();
  std::expected<std::span<const std::uint8_t>, CompactError> fixed(std::size_t n);
  template <std::size_t N>
  std::expected<std::array<std::uint8_t, N>, CompactError> array() {
    auto s = fixed(N);
    if (!s) return std::unexpected(s.error());
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = (*s)[i];
    return out;
  }

  std::size_t remaining() const { return input_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // How many elements of a list with `count` elements of `element_size` bytes in memory may be
  // reserved before reading them: none when the input cannot hold that many (each takes at
  // least one byte), and never more than 1 MiB worth.
  std::size_t reservable(std::uint64_t count, std::size_t element_size) const;

 private:
  std::expected<std::uint64_t, CompactError> varint(int max_bytes, std::uint8_t last_max);
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace brennoak::encoding
