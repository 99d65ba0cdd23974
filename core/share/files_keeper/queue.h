// The files keeper's bookkeeping: which files of the held version still have to be made ready,
// in which order (files readers wait for first, the latest ask first; then path order), which
// share content, which failed and when they may be tried again (30 s, doubling to 600 s), and
// which unknown blobs readers asked for lately. Owned by the keeper's task; every operation is
// synchronous. Times are the keeper's monotonic clock, passed in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blobs/hash/hash.h"
#include "core/folders/folders.h"
#include "core/manifest/manifest.h"

namespace brennoak::core::share {

using KeeperInstant = std::chrono::nanoseconds;  // since the keeper's clock started
using VersionIdentity = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kRecentWanted = 64;
inline constexpr std::chrono::seconds kFirstRetry{30};
inline constexpr std::chrono::seconds kLastRetry{600};

// What the database recorded of one file of the version.
struct RecordedState {
  bool recorded = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  bool ready = false;
  bool operator==(const RecordedState&) const = default;
};

using VersionFiles = std::shared_ptr<const std::vector<ManifestEntry>>;

struct MakeJob {
  blobs::Hash hash;
  std::uint32_t file_index = 0;
  std::vector<std::string> paths;       // the file to read first, then its duplicates
  std::vector<RecordedState> recorded;  // one per path
};

// Blob hashes reach these maps from readers' asks: each map draws its own seed.
struct SeededBlobHash {
  SeededBlobHash();
  std::size_t operator()(const blobs::Hash& hash) const noexcept;
  std::uint64_t seed;
};
template <class V>
using BlobMap = std::unordered_map<blobs::Hash, V, SeededBlobHash>;

struct Retry {
  KeeperInstant failed_at{0};
  std::chrono::nanoseconds delay{0};
};

struct KeeperState {
  bool has_version = false;
  VersionIdentity identity{};
  VorleRoots roots;
  VersionFiles files;
  std::vector<RecordedState> states;
  BlobMap<std::uint32_t> index_of;
  BlobMap<std::vector<std::uint32_t>> duplicates;
  BlobMap<Retry> retries;
  std::map<std::uint32_t, blobs::Hash> pending;
  std::deque<std::uint32_t> wanted;
  std::deque<blobs::Hash> recent_wanted;
  // The file a running make job reads; never queued again while it runs.
  std::optional<std::uint32_t> running;
  bool unreadable = false;
  VersionIdentity unreadable_identity{};
};

void set_version(KeeperState& state, const VersionIdentity& identity, VorleRoots roots,
                 VersionFiles files, const std::vector<RecordedState>& states, KeeperInstant now);
std::optional<MakeJob> next_job(KeeperState& state);
std::optional<MakeJob> job_for_hash(const KeeperState& state, const blobs::Hash& hash);
bool bring_forward(KeeperState& state, const blobs::Hash& hash, KeeperInstant now);
void note_wanted(KeeperState& state, const blobs::Hash& hash, KeeperInstant now);
void schedule_retry(KeeperState& state, const blobs::Hash& hash, KeeperInstant now);
void requeue_due_retries(KeeperState& state, KeeperInstant now);

}  // namespace brennoak::core::share
