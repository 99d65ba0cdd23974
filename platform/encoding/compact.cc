/*
 * Writes and reads an untagged byte format built on little-endian groups of seven bits. The
 * encoders append to the caller's vector, with encode_text going through encode_bytes and both
 * relying on the one varint writer. CompactReader moves a position through a borrowed span and
 * answers with a value or a CompactError. Reads must follow the order of the writes, since nothing
 * in the bytes says what comes next.
 */
#include "platform/encoding/compact.h"

#include "platform/encoding/utf8.h"

namespace brennoak::encoding {
namespace {
// Bytes of memory, not elements; reservable divides it by the element size.
constexpr std::size_t kReserveLimit = 1 << 20;

// std::unexpected converts to an expected of whatever value type, so one helper serves readers
// with different results.
std::unexpected<CompactError> fail(CompactError::Kind kind) {
  return std::unexpected(CompactError{kind});
}
}  // namespace

std::string_view CompactError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case Kind::BadVarint:
      return "Bad variable length integer: it did not terminate within its width";
    case Kind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case Kind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case Kind::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case Kind::BadValue:
      return "Deserialization failed: a value names no variant";
  }
  // Reached only if `kind` holds a number outside the enumerators.
  return "Deserialization failed";
}

// Emits the low seven bits first and sets the top bit on each byte that has a successor. 300 gives
// 0xac (0x2c with the top bit), then 300 >> 7 = 2 gives 0x02. Sixty-four bits need at most ten
// groups, which is why `out` has ten places.
std::size_t varint_bytes(std::uint64_t value, std::span<std::uint8_t, 10> out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

void encode_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::array<std::uint8_t, 10> bytes{};
  const std::size_t n = varint_bytes(value, bytes);
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void encode_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  encode_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void encode_text(std::vector<std::uint8_t>& out, std::string_view text) {
  encode_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void encode_bool(std::vector<std::uint8_t>& out, bool value) { out.push_back(value ? 1 : 0); }

// No length is written, so the reader must pass the same size to fixed or array.
void encode_fixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool is_utf8(std::span<const std::uint8_t> s) {
  const std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = next_utf8(text, pos);
    if (!c.well_formed) return false;
    // The size is at least 1 even for a bad character, so the loop ends.
    pos += c.size;
  }
  return true;
}

// `max_bytes` and `last_max` together set the width. For 16 bits, two bytes carry 14 bits and the
// third may add two more, hence 3 and 0x03; for 32 bits it is 28 + 4, for 64 bits 63 + 1. Bytes
// read before a failure stay consumed.
std::expected<std::uint64_t, CompactError> CompactReader::varint(int max_bytes,
                                                                std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (int k = 0; k < max_bytes; ++k) {
    if (pos_ >= input_.size()) return fail(CompactError::Kind::UnexpectedEnd);
    const std::uint8_t b = input_[pos_++];
    if (k == max_bytes - 1) {
      if (b & 0x80) return fail(CompactError::Kind::BadVarint);
      if (b > last_max) return fail(CompactError::Kind::BadVarint);
    }
    // Widened before the shift, which reaches 63 for the tenth byte and would be undefined on an
    // int.
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * k);
    if (!(b & 0x80)) return value;
  }
  return fail(CompactError::Kind::BadVarint);
}

std::expected<std::uint32_t, CompactError> CompactReader::varint32() {
  auto v = varint(5, 0x0f);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint16_t, CompactError> CompactReader::varint16() {
  auto v = varint(3, 0x03);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

std::expected<std::uint8_t, CompactError> CompactReader::byte() {
  if (pos_ >= input_.size()) return fail(CompactError::Kind::UnexpectedEnd);
  return input_[pos_++];
}

std::expected<bool, CompactError> CompactReader::boolean() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return fail(CompactError::Kind::BadBool);
  return *b == 1;
}

std::expected<bool, CompactError> CompactReader::option() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return fail(CompactError::Kind::BadOption);
  return *b == 1;
}

// Valid indexes run from 0 to count - 1, so a count of zero refuses them all.
std::expected<std::uint32_t, CompactError> CompactReader::variant(std::uint32_t count) {
  auto v = varint32();
  if (!v) return v;
  if (*v >= count) return fail(CompactError::Kind::BadValue);
  return v;
}

// The result is a view into the input and lives no longer than it. Comparing with remaining()
// avoids a sum of position and `n` that could wrap. On failure the position stays put.
std::expected<std::span<const std::uint8_t>, CompactError> CompactReader::fixed(std::size_t n) {
  if (remaining() < n) return fail(CompactError::Kind::UnexpectedEnd);
  auto s = input_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::expected<std::vector<std::uint8_t>, CompactError> CompactReader::bytes() {
  auto len = varint64();
  if (!len) return std::unexpected(len.error());
  // Checked in 64 bits before the cast, so a huge length cannot be narrowed into a small one; it
  // also means fixed cannot fail below and its result needs no check.
  if (*len > remaining()) return fail(CompactError::Kind::UnexpectedEnd);
  auto s = fixed(static_cast<std::size_t>(*len));
  return std::vector<std::uint8_t>(s->begin(), s->end());
}

std::expected<std::string, CompactError> CompactReader::text() {
  auto len = varint64();
  if (!len) return std::unexpected(len.error());
  if (*len > remaining()) return fail(CompactError::Kind::UnexpectedEnd);
  auto s = *fixed(static_cast<std::size_t>(*len));
  if (!is_utf8(s)) return fail(CompactError::Kind::BadUtf8);
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// For 80-byte elements the cap is 1048576 / 80 = 13107. The answer is a hint for reserving, not a
// limit on how many elements may be read.
std::size_t CompactReader::reservable(std::uint64_t count, std::size_t element_size) const {
  if (count > remaining() || element_size == 0) return 0;
  const std::size_t most = kReserveLimit / element_size;
  return count < most ? static_cast<std::size_t>(count) : most;
}

}  // namespace brennoak::encoding
