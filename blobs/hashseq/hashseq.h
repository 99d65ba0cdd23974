// Hash sequences: a blob whose bytes are the 32-byte hashes of its children, in order. Read
// whole from its bytes, or child by child from a verified-stream export of some of its chunks.
// Plain functions; a reader belongs to one task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "blobs/api/blobs.h"
#include "blobs/hash/hash.h"
#include "blobs/util/error.h"

namespace brennoak::blobs {

// The message error of a sequence whose length is not a multiple of 32.
MessageError invalid_hash_sequence(const std::source_location& loc = std::source_location::current());

// The children of a whole sequence's bytes.
std::expected<std::vector<Hash>, MessageError> hash_seq_from_bytes(std::span<const std::uint8_t> bytes);

// One item of the streaming reader: (child index, child hash), or an error (a ragged leaf, or an
// error item of the export).
using HashSeqItem = std::variant<std::pair<std::uint64_t, Hash>, ErrorPtr>;

// Reads (index, hash) pairs from the export's leaves as they come; Size, Parent and Done items
// are passed over; the stream ends when the export ends or a receive fails.
class HashSeqReader {
 public:
  explicit HashSeqReader(api::ExportBaoProgress export_progress) : export_(std::move(export_progress)) {}
  runtime::Task<std::optional<HashSeqItem>> next();

 private:
  api::ExportBaoProgress export_;
  std::vector<std::pair<std::uint64_t, Hash>> pending_;
  std::size_t pending_at_ = 0;
  bool ended_ = false;
};

inline HashSeqReader read_hash_seq(api::ExportBaoProgress export_progress) {
  return HashSeqReader(std::move(export_progress));
}

}  // namespace brennoak::blobs
