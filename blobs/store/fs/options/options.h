// The options record a file-system blob store is loaded with: its folders, the batching limits
// of its metadata actor, the optional garbage-collector setting and the inline limits. Read-only
// once the store is loaded; plain values, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>

#include "blobs/hash/hash.h"

namespace brennoak::blobs::fs {

struct StorePaths {
  // Owned data, outboard, sizes and bitfield files.
  std::filesystem::path data_dir;
  // Temporary files of imports.
  std::filesystem::path temp_dir;
};

// How the metadata actor groups commands into transactions.
struct TxnLimits {
  std::uint64_t max_read_ops = 10000;
  std::uint64_t max_write_ops = 1000;
  std::chrono::steady_clock::duration max_read_time = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_write_time = std::chrono::milliseconds(500);
};

struct GcSettings {
  std::chrono::steady_clock::duration interval{};
  // Adds hashes the collector must keep.
  std::function<void(std::unordered_set<Hash>&)> protect;
};

struct InlineLimits {
  // Largest blob whose bytes live in the metadata database instead of a file.
  std::uint64_t max_inline_data = 16384;
  // Largest outboard kept in the metadata database.
  std::uint64_t max_inline_outboard = 16384;
};

struct FsStoreOptions {
  StorePaths paths;
  TxnLimits txn_limits;
  std::optional<GcSettings> gc;
  InlineLimits inline_limits;  // "inline" is a keyword
  // Whether a path export is synced before it is reported done. Off only for a store whose
  // exports are temporary files that their reader makes durable in its own way.
  bool sync_exports = true;
  // Whether a copy export of a blob whose data file the store owns may be a second name (a hard
  // link) of that file, when both are on one file system. Only for a store whose exports are
  // read and removed, never written: the store's data file is never changed once complete.
  bool link_exports = false;
  // Worker threads of the store's own runtime; 0: the runtime's default. A store whose callers
  // hand it one small blob at a time keeps few, so a request wakes one thread, not one of many.
  std::size_t workers = 0;
  // Whether each commit of the metadata database waits for all of it to reach the disk. Off
  // only for a store whose content may be fetched again: a crash then loses at most its last
  // commits, never the database.
  bool meta_sync = true;

  // The record the application opens every store with: "data" and "temp" in the root, the
  // limits above, no collector.
  static FsStoreOptions for_root(const std::filesystem::path& root) {
    FsStoreOptions o;
    o.paths.data_dir = root / "data";
    o.paths.temp_dir = root / "temp";
    return o;
  }
};

// The metadata database file of a store root.
inline std::filesystem::path meta_db_path(const std::filesystem::path& root) {
  return root / "blobs.db";
}

}  // namespace brennoak::blobs::fs
