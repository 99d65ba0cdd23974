#include "blobs/hash/hash.h"

#include "platform/blake3/blake3.h"

namespace brennoak::blobs {

Hash empty_hash() {
  static const Hash empty{blake3::hash(std::span<const std::uint8_t>{})};
  return empty;
}

std::string to_string(const Hash& hash) { return hash.to_hex(); }

std::string debug_string(const Hash& hash) { return "Hash(" + hash.to_hex() + ")"; }

std::string hash_short(const Hash& hash) {
  return encoding::to_hex(std::span(hash.bytes).first(5));
}

std::string_view to_string(BlobFormat format) {
  return format == BlobFormat::HashSeq ? "HashSeq" : "Raw";
}

std::string to_string(const HashAndFormat& value) {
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
    if (n == 4 && b > 15) return std::unexpected(HashFormatDecodeError{K::BadVarint});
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
  if (bytes.size() != 33) {
    return std::unexpected(HashFormatDecodeError{HashFormatDecodeError::Kind::BadLength});
  }
  return hash_and_format_from_bytes(bytes);
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) {
      return false;  // overlong
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view to_string(ExportMode mode) {
  return mode == ExportMode::TryReference ? "TryReference" : "Copy";
}

std::array<std::uint8_t, 32> hash_subtree(std::uint64_t start_chunk,
                                          std::span<const std::uint8_t> data, bool is_root) {
  return blake3::subtree_cv(data, start_chunk, is_root);
}

}  // namespace brennoak::blobs
