// The made-blob store: serves the blobs of a served vorle's files by making each enciphered blob
// from its file on demand (no enciphered copy is kept), checking every parent pair and chunk
// group against the blob hash before it goes out. It answers the store interface like any store
// but only serves blob reads. Its actor and exports run on the made-blobs runtime; file reads
// and disk-turn waits run on that runtime's blocking threads, at most 16 at once per vorle.
//
// Also here: the version the store serves (the files keeper's ReadyVersion), its lookups and
// withdrawals, the readiness probe, and the store's disk part (MadeDiskState). Lock order: the
// publisher's made-store slot, then ServedVersion, then the served set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blobs/api/proto.h"
#include "core/blob/blob.h"
#include "core/blob/made/made.h"
#include "core/disk/turns/shared_turn.h"
#include "core/disk/turns/turns.h"
#include "core/folders/folders.h"
#include "core/io/io_error.h"
#include "core/manifest/manifest.h"
#include "core/transport/peer/serving.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport {

// A file that can be served as a made blob: its plaintext hash, its index in the version's files
// and what it was when it was made ready.
struct ReadyFile {
  Hash plaintext_hash;
  std::uint32_t file_index = 0;
  ReadyFileState state;
  bool operator==(const ReadyFile&) const = default;
};

// What the database recorded of one file of the version.
struct RecordedState {
  bool recorded = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  bool ready = false;
};

// The served version's files as the files keeper read them.
struct ReadyVersion {
  VorleRoots roots;
  std::shared_ptr<const Manifest> files;  // shared with the served-version watch
  std::unordered_map<Hash, ReadyFile> ready;
  std::vector<RecordedState> recorded;
  Hash identity;
};

// What a lookup answers for a served hash.
struct ServedFile {
  std::filesystem::path full_path;
  std::string listed_path;
  Hash plaintext_hash;
  std::uint64_t size = 0;
  ReadyFileState state;
};

struct ServedVersion {
  std::mutex mutex;
  std::optional<ReadyVersion> version;  // guarded by mutex
};

struct CipherSlot {
  std::mutex mutex;
  std::shared_ptr<const Cipher> cipher;  // guarded by mutex
};

// The store's disk part: one shared turn per disk (by device number) on the given turn-taker.
struct MadeDiskState {
  std::shared_ptr<disk::DiskTurns> turns;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<disk::SharedTurn>> devices;  // guarded
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<MadeDiskState> new_made_disk_state(std::shared_ptr<disk::DiskTurns> turns);
// Joins every plaintext read of the blob to its disk's shared turn.
std::expected<void, IoError> attach_disk_turns(MadeDiskState& disks, MadeBlob& blob);
bool made_disks_giving_way(MadeDiskState& disks);
// Reads waiting for a turn give up with "sharing stopped"; the disks are let go.
void stop_made_disk_state(MadeDiskState& disks);

// At most `limit` pieces of blob-making work of one vorle at once (an export's opening or one
// of its steps, a window made ahead, a probe); the rest wait (exports as tasks, probes on their
// blocking thread) or, made ahead, are left to the export's own step. Waiters are served in
// turn: a slot let go goes straight to the longest waiting, and no one takes it from a waiter,
// so under a crowd of try_acquire a waiter still gets the next slot instead of waiting on.
class WorkLimit {
 public:
  explicit WorkLimit(std::size_t limit) : free_(limit) {}
  runtime::Task<void> acquire();
  void acquire_blocking();
  // A slot when one is free now and no one is waiting.
  bool try_acquire();
  void release();
  std::size_t waiting() const;

 private:
  struct Turn {
    bool given = false;            // guarded by mutex_
    bool blocking = false;
    runtime::detail::WaitList wake;  // the task waiting, guarded by mutex_
  };
  // Hands a slot to the first waiter, or frees it. Called under the lock.
  void give_locked(runtime::detail::Woken& woken);
  // A task that stops waiting gives up its turn, or hands on the slot given to it.
  void leave(const std::shared_ptr<Turn>& turn);

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::condition_variable given_;
  std::size_t free_;                         // guarded by mutex_
  std::deque<std::shared_ptr<Turn>> turns_;  // guarded by mutex_; free_ is 0 while any waits
};

inline constexpr std::size_t kMadeWorkPerVorle = 16;
// An export makes its blob's bytes a window at a time, each on a place of its vorle's window
// budget: the places are given back as the windows' bytes are sent, so what the exports of all
// readers hold between making and sending (a step's items, the requester's channel, the
// stream's writes waiting for room) stays within kWindowsPerVorle windows, 32 MiB, however many
// readers there are. A step waits for its first window's place as a task, before it takes a
// work slot; exports whose readers take nothing stop making windows once their channel is full.
inline constexpr std::size_t kMadeWindowBytes = 256 << 10;
inline constexpr std::size_t kWindowsPerVorle = 128;
inline constexpr std::size_t kMadeStoreChannel = 64;

struct MadeStoreState {
  std::filesystem::path outboards;
  std::shared_ptr<CipherSlot> cipher;
  std::shared_ptr<ServedVersion> served;
  WithdrawReady withdraw;
  std::shared_ptr<MadeDiskState> disks;  // may be empty
  // Exports wait for a slot as tasks; probes, which run on a blocking thread already, have
  // slots of their own, so a waiting probe never holds up an export's reads.
  std::shared_ptr<WorkLimit> limit = std::make_shared<WorkLimit>(kMadeWorkPerVorle);
  std::shared_ptr<WorkLimit> probe_limit = std::make_shared<WorkLimit>(kMadeWorkPerVorle);
  // A place for each window buffer alive, given back when the buffer is freed.
  std::shared_ptr<WorkLimit> windows = std::make_shared<WorkLimit>(kWindowsPerVorle);
};

// 2 + N + P + C·T for a file of P bytes; none when it does not fit.
std::optional<std::uint64_t> made_blob_size(const Cipher& cipher, std::uint64_t plaintext_size);

// NotFound "no version is served yet" / "this blob is not in the version served".
std::expected<ServedFile, IoError> served_lookup(const MadeStoreState& state, const Hash& hash);
std::optional<std::uint64_t> served_blob_size(const MadeStoreState& state, const Hash& hash);
std::shared_ptr<const Cipher> current_blob_cipher(const MadeStoreState& state);
// The outboard's open descriptor after checking its length; InvalidData "the outboard is not of
// its blob's length".
std::expected<int, IoError> open_outboard_file(const std::filesystem::path& outboards,
                                               const Hash& hash, std::uint64_t blob_size);
// Takes the hash out of the version (when its entry still names the same file) and out of the
// store's ready set, and tells the files keeper.
void served_withdraw(const MadeStoreState& state, const Hash& hash, const ServedFile& file,
                     bool changed);
// The check before a made blob is sent; blocking (file metadata).
bool probe_served_blob(const MadeStoreState& state, const Hash& hash);

// Runs one export request to its end on the made-blobs runtime.
runtime::Task<void> made_store_serve_one(MadeStoreState state, blobs::api::ExportBaoRequest request,
                                         blobs::ItemSender<blobs::api::EncodedItem> tx);
// The store's command actor.
runtime::Task<void> made_store_commands(blobs::ItemReceiver<blobs::api::Command> rx,
                                        MadeStoreState state);
// Starts the actor on the made-blobs runtime and answers the store's handle.
blobs::api::Store start_made_store(MadeStoreState state);

}  // namespace brennoak::core::transport
