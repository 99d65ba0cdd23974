// A round's fetch batches: consecutive runs of the manifest's entries, each fetched into a batch
// store of its own, at most 512 files and 1 GiB (a single larger entry stands alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest/manifest.h"

namespace brennoak::core::download {

// Entries [start, end) of the manifest; the name is the batch store's folder name.
struct FetchBatch {
  std::string name;  // "b" + number + "-" + 16 hex digits of the first entry's blob hash
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const FetchBatch&) const = default;
};

inline constexpr std::uint64_t kBatchMaxBytes = 1'073'741'824;
inline constexpr std::size_t kBatchMaxFiles = 512;

// `start` must be a valid index.
FetchBatch batch_name(const std::vector<ManifestEntry>& entries, std::size_t number,
                      std::size_t start, std::size_t end);
// Consecutive batches covering every entry once; a single entry larger than max_bytes stands
// alone.
std::vector<FetchBatch> split_batches(const std::vector<ManifestEntry>& entries,
                                      std::uint64_t max_bytes, std::size_t max_files);

}  // namespace brennoak::core::download
