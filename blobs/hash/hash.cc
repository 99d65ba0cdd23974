/*
 * Turns hashes and their blob format into text and bytes, and reads the bytes back. The stored
 * form is 32 hash bytes plus one format byte; since 0 and 1 are also one-byte varints, the table
 * reader checks the length and hands over to the general decoder. The remaining functions forward
 * to the platform's BLAKE3 and encoding helpers.
 */
#include "blobs/hash/hash.h"

#include "platform/blake3/blake3.h"
#include "platform/encoding/compact.h"

namespace brennoak::blobs {

Hash empty_hash() {
  // Computed on the first call and kept; initialising a local static is thread-safe.
  static const Hash empty{blake3::hash(std::span<const std::uint8_t>{})};
  return empty;
}

std::string to_string(const Hash& hash) { return hash.to_hex(); }

std::string debug_string(const Hash& hash) { return "Hash(" + hash.to_hex() + ")"; }

std::string hash_short(const Hash& hash) {
  // Five bytes give ten hex digits, enough to tell hashes apart by eye but not to identify one.
  return encoding::to_hex(std::span(hash.bytes).first(5));
}

std::string_view to_string(BlobFormat format) {
  return format == BlobFormat::HashSeq ? "HashSeq" : "Raw";
}

std::string to_string(const HashAndFormat& value) {
  // The prefix marks a hash sequence; a raw blob prints as the bare hex, the same as its hash
  // alone.
  return (value.format == BlobFormat::HashSeq ? "s" : "") + value.hash.to_hex();
}

std::string debug_string(const HashAndFormat& value) {
  return "(" + value.hash.to_hex() + ", " + std::string(to_string(value.format)) + ")";
}

std::array<std::uint8_t, 33> hash_and_format_to_table_bytes(const HashAndFormat& value) {
  std::array<std::uint8_t, 33> out{};
  std::memcpy(out.data(), value.hash.bytes.data(), 32);
  out[32] = value.format == BlobFormat::HashSeq ? 1 : 0;
  return out;
}

std::string HashFormatDecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input while reading a hash and format";
    case Kind::BadVarint: return "bad varint while reading a blob format";
    case Kind::BadFormat: return "unknown blob format";
    case Kind::BadLength: return "a stored hash and format is not 33 bytes long";
  }
  return "cannot read a hash and format";
}

// On success, used receives the number of bytes read, so a caller can go on behind them; on
// failure it is left untouched.
std::expected<HashAndFormat, HashFormatDecodeError> hash_and_format_from_bytes(
    std::span<const std::uint8_t> bytes, std::size_t* used) {
  using K = HashFormatDecodeError::Kind;
  if (bytes.size() < 32) return std::unexpected(HashFormatDecodeError{K::UnexpectedEnd});
  HashAndFormat out;
  std::memcpy(out.hash.bytes.data(), bytes.data(), 32);
  // The format index is a u32 varint: at most five bytes, the fifth holding four bits.
  std::uint64_t value = 0;
  std::size_t i = 32;
  for (int n = 0;; ++n) {
    if (i >= bytes.size()) return std::unexpected(HashFormatDecodeError{K::UnexpectedEnd});
    std::uint8_t b = bytes[i++];
    // Four bytes supply 28 bits, so the fifth may add 4 more, at most 15, before the value
    // outgrows 32 bits.
    if (n == 4 && b > 15) return std::unexpected(HashFormatDecodeError{K::BadVarint});
    // The low seven bits come first. The single byte 1 gives HashSeq, while bytes 0x80 0x02 give
    // 256, which is rejected below as an unknown format.
    value |= std::uint64_t{b & 0x7Fu} << (7 * n);
    if ((b & 0x80) == 0) break;
    if (n == 4) return std::unexpected(HashFormatDecodeError{K::BadVarint});
  }
  if (value > 1) return std::unexpected(HashFormatDecodeError{K::BadFormat});
  out.format = value == 1 ? BlobFormat::HashSeq : BlobFormat::Raw;
  if (used) *used = i;
  return out;
}

std::expected<HashAndFormat, HashFormatDecodeError> hash_and_format_from_table_bytes(
    std::span<const std::uint8_t> bytes) {
  // With exactly 33 bytes the format must end in its single byte; a continuation bit there yields
  // UnexpectedEnd.
  if (bytes.size() != 33) {
    return std::unexpected(HashFormatDecodeError{HashFormatDecodeError::Kind::BadLength});
  }
  return hash_and_format_from_bytes(bytes);
}

bool is_utf8(std::string_view s) { return encoding::is_utf8(s); }

std::string_view to_string(ExportMode mode) {
  return mode == ExportMode::TryReference ? "TryReference" : "Copy";
}

// BLAKE3 mixes the chunk position and the root flag into its result, so equal data hashed at
// another start_chunk, or with another is_root, gives a different value.
std::array<std::uint8_t, 32> hash_subtree(std::uint64_t start_chunk,
                                          std::span<const std::uint8_t> data, bool is_root) {
  return blake3::subtree_cv(data, start_chunk, is_root);
}

}  // namespace brennoak::blobs
