/*
 * Splits hash-sequence bytes into 32-byte child hashes, either all at once or leaf by leaf, where
 * the streaming reader queues a leaf's hashes and hands out one per call.
 */
#include "blobs/hashseq/hashseq.h"

#include <cstring>

namespace brennoak::blobs {

MessageError invalid_hash_sequence(const std::source_location& loc) {
  return MessageError("invalid hash sequence", loc);
}

std::expected<std::vector<Hash>, MessageError> hash_seq_from_bytes(std::span<const std::uint8_t> bytes) {
  // Zero bytes pass this check and give an empty list, not an error.
  if (bytes.size() % 32 != 0) return std::unexpected(invalid_hash_sequence());
  std::vector<Hash> out(bytes.size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].bytes.data(), bytes.data() + 32 * i, 32);
  return out;
}

runtime::Task<std::optional<HashSeqItem>> HashSeqReader::next() {
  for (;;) {
    if (pending_at_ < pending_.size()) co_return HashSeqItem(pending_[pending_at_++]);
    pending_.clear();
    pending_at_ = 0;
    if (ended_) co_return std::nullopt;
    auto item = co_await export_.next();
    if (!item || !*item) {
      ended_ = true;
      co_return std::nullopt;
    }
    auto& it = **item;
    if (auto* leaf = std::get_if<api::BaoLeaf>(&it)) {
      // A ragged leaf is rejected whole: none of its hashes is queued. ended_ stays false, so the
      // next call reads on.
      if (leaf->data.size() % 32 != 0) co_return HashSeqItem(share_error(invalid_hash_sequence()));
      // Offsets count from the start of the blob, so a ranged read keeps the true child indexes: a
      // leaf at 16384 starts at child 512.
      std::uint64_t base = leaf->offset / 32;
      for (std::size_t k = 0; k < leaf->data.size() / 32; ++k) {
        Hash h;
        std::memcpy(h.bytes.data(), leaf->data.data() + 32 * k, 32);
        pending_.emplace_back(base + k, h);
      }
    } else if (auto* err = std::get_if<IoError>(&it)) {
      co_return HashSeqItem(share_error(*err));
    }
  }
}

}  // namespace brennoak::blobs
