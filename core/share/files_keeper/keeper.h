// The files keeper: one task per served vorle that follows the version its publisher serves,
// hands the version's ready files to the made-blob store and makes the others ready one at a
// time, readers' held requests first; a file that changed is forgotten and the watcher woken.
// Only the start can end it with an error; it stops when its demand channel or the served
// version's watch ends.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/disk/turns/turns.h"
#include "core/errors/share_errors.h"
#include "core/share/files_keeper/version_files.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::share {

// What the serving side tells the keeper.
namespace demand {
struct Asked {
  blobs::Hash hash;
  bool served = false;
};
struct Closed {};
struct Withdrawn {
  blobs::Hash hash;
  bool changed = false;
};
}  // namespace demand
using Demand = std::variant<demand::Asked, demand::Closed, demand::Withdrawn>;

// Holds the demand receiver until a keeper takes it.
struct DemandSlot {
  std::mutex mutex;
  std::optional<runtime::Receiver<Demand>> receiver;
};

// The served version's files and identity, as the served-version watch holds them.
struct ServedFiles {
  VersionFiles files;
  VersionIdentity identity{};
};

struct Unit {};

// The keeper's view of the vorle's publisher and served set.
class KeeperPublisher {
 public:
  virtual ~KeeperPublisher() = default;
  // The watch's current value, marking it seen.
  virtual std::optional<ServedFiles> served_files() = 0;
  // One item per change of the watch after the value was last seen; ends with the watch.
  virtual runtime::Receiver<Unit>& served_changes() = 0;
  // Makes the version's ready files servable as made blobs.
  virtual void serve_version_files(std::shared_ptr<const Cipher> cipher,
                                   const ReadyVersion& version) = 0;
  // Adds one made file, only while exactly these files are served.
  virtual void serve_made_files(const VersionFiles& files, const blobs::Hash& hash,
                                const ReadyFile& file) = 0;
  // When a reader was last held back for a blob that was not ready.
  virtual std::optional<std::chrono::steady_clock::time_point> not_ready_at() = 0;
};

struct FilesKeeper {
  std::shared_ptr<store::StateStore> store;
  VorleId vorle_id;
  std::array<std::uint8_t, 32> vorle_key{};
  std::filesystem::path cache_dir;
  std::shared_ptr<KeeperPublisher> publisher;
  std::shared_ptr<DemandSlot> demands;
  std::shared_ptr<disk::DiskTurns> disk_turns;  // the process's one; its clock times retries
  std::function<void()> wake;
  runtime::BlockingPool* pool = nullptr;
  std::chrono::steady_clock::duration tick = std::chrono::seconds(2);
};

runtime::Task<std::expected<void, ShareError>> files_keeper_loop(FilesKeeper keeper);

}  // namespace brennoak::core::share
