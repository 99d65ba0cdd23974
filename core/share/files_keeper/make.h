// Making one file of the served version ready: read it once inside its disk's turns, compute its
// plaintext hash and blob hash, leave the blob's outboard in the outboards folder, and answer the
// rows to record, with those of its unchanged duplicates (from their metadata alone). Runs on the
// blocking pool, one job at a time per keeper; the keeper's stop flag ends its disk waits.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/blob/blob.h"
#include "core/blob/made/made.h"
#include "core/disk/turns/turns.h"
#include "core/share/files_keeper/queue.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core::share {

namespace make_outcome {
struct Made {
  std::vector<store::OwnedFile> rows;  // the file read first
  ReadyFileState state;                // of the file read, as it was read
};
struct Changed {};
struct Failed {
  std::string message;
};
}  // namespace make_outcome

struct MakeOutcome {
  std::variant<make_outcome::Made, make_outcome::Changed, make_outcome::Failed> value;
  blobs::Hash hash;
  std::uint32_t file_index = 0;
};

struct MakeContext {
  std::shared_ptr<const Cipher> cipher;
  std::filesystem::path outboards;
  std::shared_ptr<disk::DiskTurns> disk_turns;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Fails with "sharing stopped" once the flag is set.
disk::StopCheck keeper_stop_check(std::shared_ptr<std::atomic<bool>> stop);

MakeOutcome make_file_ready(const MakeContext& ctx, const MakeJob& job, const VorleRoots& roots,
                            bool urgent);

}  // namespace brennoak::core::share
