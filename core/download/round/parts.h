// What the parts of one download round share: the round's inputs as its modules see them, and
// the record of one file on its way from the owner to its saved place. Used on the round's task.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "blobs/hash/first_named.h"
#include "blobs/util/bytes.h"
#include "core/blob/blob.h"
#include "core/download/files/files.h"
#include "core/download/round/round.h"
#include "core/manifest/manifest.h"

namespace brennoak::core::download {

// The round's inputs, with the listing's cipher and the partial folder once they are known.
struct RoundContext {
  runtime::Runtime* rt = nullptr;
  const transport::peer::FetchConnection* connection = nullptr;
  std::shared_ptr<store::StateStore> store;
  VorleId id;
  std::filesystem::path folder;   // the receive folder
  std::filesystem::path partial;  // its partial folder
  std::shared_ptr<const Cipher> cipher;
  EventSink sink;
  std::shared_ptr<const std::atomic<bool>> stop;
  // Bytes received over the network, shared with the caller; none: not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> received;
  Timing timing;
  std::shared_ptr<const void> keep_alive;
  std::shared_ptr<const void> busy;
  // Set once the prepared partial folder was cleared; none: every fetch clears its blob's files.
  // A blob named here the first time has no files in the partial folder ("{hex}.blob",
  // "{hex}.plain"): nothing else makes them but this round's own fetches. From then on a fetch
  // of it has begun, and may have left them. Shared with the round's blocking jobs.
  std::shared_ptr<blobs::FirstNamed> cleared;

  bool tell(const DownloadEvent& e) const { return sink ? sink(e) : false; }
  Clock::time_point now() const { return timing.now(); }
  runtime::Task<void> sleep(Clock::duration d) const;
  bool stop_asked() const { return stop && stop->load(); }
};

// 64 lower-case hex digits: the names of a blob's temporary files.
std::string blob_hex(const blobs::Hash& hash);

// What fetching one file carries.
struct FileRecord {
  std::size_t index = 0;
  ManifestEntry entry;
  std::string saved_as;
  PlaceState expected;
};

// Blobs up to this size (what a batch store keeps inline in its database) are read out of the
// store and landed from memory: no blob file is written, read back and removed.
inline constexpr std::uint64_t kLandFromMemory = 16384;

// A fetched blob as the entry step takes it.
struct FetchedFiles {
  std::filesystem::path blob_file;
  std::filesystem::path plain_file;
  // A small blob read out of the store: landed from memory, no blob file written.
  std::optional<blobs::Bytes> blob;
};

}  // namespace brennoak::core::download
