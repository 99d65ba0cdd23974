// Blob identifiers: the BLAKE3 hash of a blob's bytes, its format, the two together, and export
// modes, with their text and byte forms. Plain values; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/encoding/hex.h"

namespace brennoak::blobs {

// A chunk is 1,024 bytes; ranges, bitfields and requests count chunks.
inline constexpr std::uint64_t kChunkSize = 1024;
// A chunk group (16 chunks) is the leaf of every stored outboard.
inline constexpr std::uint64_t kChunkGroupSize = 16384;
inline constexpr std::uint64_t kChunkGroupChunks = 16;

struct Hash {
  std::array<std::uint8_t, 32> bytes{};

  std::string to_hex() const { return encoding::to_hex(bytes); }
  static std::optional<Hash> from_hex(std::string_view text) {
    auto b = encoding::from_hex_array<32>(text);
    if (!b) return std::nullopt;
    return Hash{*b};
  }
  auto operator<=>(const Hash&) const = default;
};

// The hash of the empty content (BLAKE3 of zero bytes).
Hash empty_hash();
// Shown form: the 64 hex digits.
std::string to_string(const Hash& hash);
// "Hash(<64 hex digits>)".
std::string debug_string(const Hash& hash);
// The first 5 bytes as 10 hex digits, for log spans; never an identifier.
std::string hash_short(const Hash& hash);

enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

// "Raw" or "HashSeq" (shown and debug form alike).
std::string_view to_string(BlobFormat format);

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  auto operator<=>(const HashAndFormat&) const = default;
};

// Shown: the 64 hex digits, with a leading "s" for HashSeq.
std::string to_string(const HashAndFormat& value);
// "(<64 hex digits>, Raw)".
std::string debug_string(const HashAndFormat& value);

// Table form: the 32 hash bytes, then 0 (Raw) or 1 (HashSeq).
std::array<std::uint8_t, 33> hash_and_format_to_table_bytes(const HashAndFormat& value);

struct HashFormatDecodeError {
  enum class Kind {
    UnexpectedEnd,  // fewer than 32 bytes, or no format byte
    BadVarint,      // a varint longer than five bytes, or a fifth byte above 15
    BadFormat,      // a format index other than 0 or 1
    BadLength,      // a table value that is not exactly 33 bytes
  };
  Kind kind;
  std::string message() const;
};

// Reads a HashAndFormat in the compact form (hash, then the format as a varint) from the front
// of `bytes`; `used` (when given) gets the number of bytes read.
std::expected<HashAndFormat, HashFormatDecodeError> hash_and_format_from_bytes(
    std::span<const std::uint8_t> bytes, std::size_t* used = nullptr);
// Reads a stored table value: exactly 33 bytes.
std::expected<HashAndFormat, HashFormatDecodeError> hash_and_format_from_table_bytes(
    std::span<const std::uint8_t> bytes);

enum class ExportMode : std::uint8_t { Copy = 0, TryReference = 1 };
std::string_view to_string(ExportMode mode);

// The 32-byte value of one chunk group (or any subtree) of a blob whose first chunk is
// `start_chunk`: the plain hash of `data` with `is_root`, else its non-root chaining value.
std::array<std::uint8_t, 32> hash_subtree(std::uint64_t start_chunk,
                                          std::span<const std::uint8_t> data, bool is_root);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace brennoak::blobs

template <>
struct std::hash<brennoak::blobs::Hash> {
  std::size_t operator()(const brennoak::blobs::Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

template <>
struct std::hash<brennoak::blobs::HashAndFormat> {
  std::size_t operator()(const brennoak::blobs::HashAndFormat& h) const noexcept {
    return std::hash<brennoak::blobs::Hash>{}(h.hash) ^ static_cast<std::size_t>(h.format);
  }
};
