// Bringing a round's wanted files into the receive folder, batch by batch: a batch's store opened
// only when it has something to fetch, each entry counted, copied from a file landed earlier in
// the round, fetched through the queue (up to 4 MiB) or alone with its own retries, handed to the
// landing, and the batch landed, recorded, closed and deleted. On the round's task.
#pragma once

#include <expected>
#include <vector>

#include "core/download/folder/folder.h"
#include "core/download/round/batches.h"
#include "core/download/round/fetch_queue.h"
#include "core/download/round/landing.h"
#include "core/download/round/parts.h"
#include "core/download/round/path.h"

namespace brennoak::core::download {

// What the round lends its batch fetch.
struct FetchFiles {
  RoundContext& cx;
  const Manifest& manifest;
  const FolderReceive& receive;
  FetchQueue& queue;
  LandingQueue& landing;
  RoundPath& path;
  RoundCounts& counts;
  // The pacing of files fetched alone, over the whole round.
  Pacing& large_pacing;
};

runtime::Task<std::expected<void, DownloadError>> fetch_files(FetchFiles f, const std::vector<FetchBatch>& batches);

}  // namespace brennoak::core::download
