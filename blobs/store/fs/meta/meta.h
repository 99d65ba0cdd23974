// The metadata actor of a file-system blob store: the one owner of blobs.db. It runs on a thread
// of its own (LMDB write transactions belong to one thread), serves a bounded command channel and
// groups commands into transactions: read-only commands into read transactions, read-write
// commands into write transactions. Each command of a write batch runs in a child transaction of
// the batch (sets and updates in a row share one, written again without the failed one when the
// engine fails in it): a failing command is answered with its error and changes nothing, so the
// batch's other commands are kept (an engine failure also ends the batch early). Replies of a write
// batch are sent once the batch has committed, but for reads of rows the batch has not changed:
// those read the committed rows and are answered at once. A write batch ends at its count or time
// limit, at a top-level command, when the channel closes, or as soon as nobody else is queued
// while an asker waits for a reply. Files the batch made obsolete are removed after the commit.
//
// Threads: open_meta_db and MetaActorThread are called from any thread; MetaClient's calls are
// coroutines for any runtime; the actor's own code runs only on its thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "blobs/store/fs/delete_set/delete_set.h"
#include "blobs/store/fs/meta/commands.h"
#include "blobs/store/fs/options/options.h"
#include "platform/runtime/runtime.h"

namespace brennoak::blobs::fs::meta {

// Room of the command channel.
inline constexpr std::size_t kMetaChannelCapacity = 100;

struct MetaSettings {
  EnvSettings env;
  // The wall clock automatic tag names are made from.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

class MetaActor;

// The actor's state: the open database, its command receiver, the delete set, the limits and
// the protected set. Made by open_meta_db, consumed by MetaActorThread::start.
class MetaActorState {
 public:
  ~MetaActorState();
  MetaActorState(const MetaActorState&) = delete;
  MetaActorState& operator=(const MetaActorState&) = delete;
  // Whether the blobs table held no row when the database was opened.
  bool blobs_table_empty() const { return blobs_table_empty_; }

 private:
  friend std::expected<std::unique_ptr<MetaActorState>, ActorError> open_meta_db(
      const std::filesystem::path&, runtime::Receiver<MetaCommand>, std::shared_ptr<DeleteSet>,
      TxnLimits, MetaSettings);
  friend class MetaActorThread;
  MetaActorState(std::unique_ptr<MetaActor> actor, bool blobs_table_empty);
  std::unique_ptr<MetaActor> actor_;
  bool blobs_table_empty_;
};

// Creates or opens the database at `path` (its folder must exist) with its tables.
std::expected<std::unique_ptr<MetaActorState>, ActorError> open_meta_db(
    const std::filesystem::path& path, runtime::Receiver<MetaCommand> commands,
    std::shared_ptr<DeleteSet> delete_set, TxnLimits limits, MetaSettings settings = {});

// The actor's thread.
class MetaActorThread {
 public:
  static MetaActorThread start(std::unique_ptr<MetaActorState> state);
  MetaActorThread(MetaActorThread&&) noexcept = default;
  MetaActorThread& operator=(MetaActorThread&&) noexcept = default;
  // close() with a ten-second bound.
  ~MetaActorThread();

  // Takes no more commands; what is queued is still served, the open batch commits and the
  // database closes. Waits at most `limit` for the actor's end; false when it did not end in
  // time (its thread is then left to finish on its own).
  bool close(std::chrono::steady_clock::duration limit);
  // Waits at most `limit` for the actor to end by itself (Shutdown, channel closed, failure).
  bool join(std::chrono::steady_clock::duration limit);

 private:
  struct Shared;
  MetaActorThread() = default;
  std::shared_ptr<Shared> shared_;
};

// The hashes the blobs table cannot hold: it held no row when the database was opened, and no
// command that records a hash has been sent since. A store asks about every blob it is about to
// fetch or import, nearly always one it never had, and each such question would otherwise be a
// round trip to the actor's thread and back. Bounded: past its room it knows nothing any more.
// Any thread.
class UnrecordedHashes {
 public:
  explicit UnrecordedHashes(bool table_empty) : known_(table_empty) {}
  bool absent(const Hash& hash) const;
  // Called before a command that may record `hash` is sent.
  void note(const Hash& hash);

 private:
  static constexpr std::size_t kRoom = 1 << 15;
  mutable std::mutex mutex_;
  bool known_;                         // under mutex_
  std::unordered_set<Hash> recorded_;  // under mutex_
};

// The client side: sends commands and waits for their replies. Every command goes through it, so
// that the hashes it answers as absent by itself stay exactly the unrecorded ones.
class MetaClient {
 public:
  explicit MetaClient(runtime::Sender<MetaCommand> tx,
                      std::shared_ptr<UnrecordedHashes> unrecorded = nullptr)
      : tx_(std::move(tx)), unrecorded_(std::move(unrecorded)) {}

  // The entry of `hash` with its inline bytes, or nothing. "send get" / "receive get".
  runtime::Task<std::expected<std::optional<EntryState>, IoError>> get(Hash hash);
  // Records `state` as it is. "send update" / "receive update".
  runtime::Task<IoResult> set(Hash hash, EntryState state);
  // Merges `state` into the recorded one and waits until that is committed.
  runtime::Task<IoResult> update(Hash hash, EntryState state);
  // Puts any command on the channel, waiting for room; "actor down" when the actor is gone.
  runtime::Task<IoResult> send(MetaCommand command);
  // Puts a command on the channel if there is room now.
  bool try_send(MetaCommand command);
  // Whether `hash` is surely absent from the blobs table, known without asking the actor (a
  // stopped actor is always asked: its asker hears that it is gone).
  bool known_absent(const Hash& hash) const;

 private:
  void note(const MetaCommand& command);

  runtime::Sender<MetaCommand> tx_;
  std::shared_ptr<UnrecordedHashes> unrecorded_;
};

// The io error of an external data location that names no file.
IoError no_external_data_path();

// Sends every hash of "blobs-0" in the snapshot, ascending, to `out`; a failure to read ends the
// listing with its error as the last item. Waits while `out` is full; a gone asker ends it.
runtime::Task<void> list_blobs_task(Snapshot snapshot,
                                    runtime::Sender<std::expected<Hash, IoError>> out);

// A store's metadata actor, started: the channel's sender and the actor's thread.
struct MetaStore {
  MetaClient client;
  MetaActorThread actor;
};
std::expected<MetaStore, ActorError> start_meta_store(const std::filesystem::path& db_path,
                                                      std::shared_ptr<DeleteSet> delete_set,
                                                      TxnLimits limits, MetaSettings settings = {});

}  // namespace brennoak::blobs::fs::meta
