/*
 * Cuts the manifest's entries into consecutive batches in one pass. split_batches keeps the start
 * and byte sum of the open batch, closes it when the next entry does not fit, and has batch_name
 * name it.
 */
#include "core/download/round/batches.h"

#include <span>

#include "platform/encoding/hex.h"

namespace brennoak::core::download {

FetchBatch batch_name(const std::vector<ManifestEntry>& entries, std::size_t number,
                      std::size_t start, std::size_t end) {
  const auto& h = entries.at(start).blob_hash.bytes;
  return FetchBatch{"b" + std::to_string(number) + "-" +
                        encoding::to_hex(std::span<const std::uint8_t>(h.data(), 8)),
                    start, end};
}

std::vector<FetchBatch> split_batches(const std::vector<ManifestEntry>& entries,
                                      std::uint64_t max_bytes, std::size_t max_files) {
  std::vector<FetchBatch> out;
  std::size_t start = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t size = entries[i].size;
    // The first entry of a batch is taken whatever its size, so no batch is empty.
    if (i == start) {
      sum = size;
      continue;
    }
    // Written so that no sum wraps: sum may already exceed max_bytes for a lone large entry.
    const bool fits = i - start < max_files && sum <= max_bytes && size <= max_bytes - sum;
    if (fits) {
      sum += size;
    } else {
      // out.size() before the push is the batch's number, counted from 0.
      out.push_back(batch_name(entries, out.size(), start, i));
      start = i;
      sum = size;
    }
  }
  // The last batch is still open when the loop ends; an empty manifest has none.
  if (start < entries.size()) out.push_back(batch_name(entries, out.size(), start, entries.size()));
  return out;
}

}  // namespace brennoak::core::download
