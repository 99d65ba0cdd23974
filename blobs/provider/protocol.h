// Compact-serialisation helpers of the get protocol and the store's encoded requests: a hash as
// its 32 raw bytes, and an I/O error as its kind number and message. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "blobs/hash/hash.h"
#include "blobs/util/io_error.h"

namespace brennoak::blobs::provider {

// The compact deserialiser's own failures.
struct DeserializeError {
  enum class Kind : std::uint8_t { UnexpectedEnd, BadUtf8 };
  Kind kind;
  std::string message() const;
};

// Appends the 32 bytes as they are: no length, no varint.
void serialize_hash_bytes(const Hash& hash, std::vector<std::uint8_t>& out);
// Takes exactly 32 bytes from `pos`; with fewer left it fails and `pos` is past what was there.
std::expected<Hash, DeserializeError> read_hash_bytes(std::span<const std::uint8_t> in,
                                                      std::size_t& pos);

// The kind numbers of serialised I/O errors are the kinds' positions in their alphabetical list
// (AddrInUse 0 … WriteZero 38, io::io_kind_number). Reading, InvalidFilename (16), Other (25)
// and every number above 38 are Other.
IoKind io_kind_of_number(std::uint64_t number);
// A kind byte, then the message (varint length, UTF-8 bytes).
void serialize_io_error(const IoError& error, std::vector<std::uint8_t>& out);
std::expected<IoError, DeserializeError> read_io_error(std::span<const std::uint8_t> in,
                                                       std::size_t& pos);

}  // namespace brennoak::blobs::provider
