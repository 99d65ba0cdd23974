// Helpers of the blob-store tests: a blob imported by its verified stream for chosen chunk
// ranges only (a partial blob, as a fetch leaves it), and an add's progress as text lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "blobs/api/blobs.h"
#include "blobs/util/chunk_set.h"
#include "platform/runtime/runtime.h"

namespace brennoak::testing {

// The verified-stream items of `ranges` of a blob, as a peer's stream brings them.
std::vector<blobs::api::BaoContentItem> bao_items(std::span<const std::uint8_t> data,
                                                  const blobs::ChunkSet& ranges);

// Imports the `ranges` of `data` through the store's verified-stream import with an item
// channel of `capacity`; true when the store took every item.
runtime::Task<bool> import_partial(blobs::api::Store store, std::vector<std::uint8_t> data,
                                   blobs::ChunkSet ranges, std::size_t capacity = 4);

// Every item of an add's progress, in order: "copy <offset>", "size <size>", "copied",
// "hash <offset>", "done" or "error <message>".
runtime::Task<std::vector<std::string>> add_progress_lines(blobs::api::AddProgress progress);

}  // namespace brennoak::testing
