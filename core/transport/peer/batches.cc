#include "core/transport/peer/batches.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "blobs/api/blobs.h"
#include "core/vorle_folder/vorle_folder.h"
#include "platform/log/log.h"

namespace brennoak::core::transport::peer {

namespace {

using runtime::Task;
namespace fs = std::filesystem;

constexpr const char* kBatchesTarget = "brennoak_core::transport::peer";
// How long a closing fetcher waits for a shut-down store's threads to end.
constexpr auto kStoreStopWait = std::chrono::seconds(30);
// A batch store takes one small blob after another from the download: two threads keep its
// actors going while a third request waits, and each hand-off wakes one of few sleepers.
constexpr std::size_t kBatchStoreWorkers = 2;

TransportError io_error(const std::error_code& ec) {
  return TransportError(transport_error::Io{IoError::from_code(ec)});
}

TransportError lost_task() {
  return TransportError(transport_error::Io{IoError::custom(IoKind::Other, "background task failed")});
}

// Runs `f` (returning an error code, empty on success) on the blocking pool.
template <class F>
Task<std::expected<void, TransportError>> blocking_fs(runtime::Runtime& rt, F f) {
  auto done = co_await runtime::spawn_blocking(rt, std::move(f));
  if (!done) co_return std::unexpected(lost_task());
  if (*done) co_return std::unexpected(io_error(*done));
  co_return std::expected<void, TransportError>{};
}

std::error_code create_folder(const fs::path& path, bool* made = nullptr) {
  std::error_code ec;
  const bool created = fs::create_directories(path, ec);
  if (made) *made = created && !ec;
  return ec;
}

// Removes the path without following it: a link goes as a link, a folder with what it holds.
std::error_code remove_path(fs::path path) {
  if (path.filename().empty()) path = path.parent_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::error_code(errno, std::system_category());
  }
  std::vector<RemoveFailure> failures;
  remove_tree(path, st.st_dev, failures);
  for (const auto& f : failures) {
    if (f.error == std::errc::no_such_file_or_directory) continue;
    return f.error;
  }
  // A file system mounted inside is left alone by the walk, so the folder may still be there.
  struct stat after {};
  if (::lstat(path.c_str(), &after) == 0) return std::make_error_code(std::errc::directory_not_empty);
  return {};
}

// A batch's long data files, held open across the folder's removal: their names go with the
// folder, but their space is given back only when the last descriptor closes, and on a file
// system mounted with discard that waits for the disk (about a quarter second per GiB).
constexpr off_t kHeldFrom = off_t{16} << 20;

class HeldFiles {
 public:
  HeldFiles() = default;
  HeldFiles(HeldFiles&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
  HeldFiles& operator=(HeldFiles&&) = delete;
  HeldFiles(const HeldFiles&) = delete;
  ~HeldFiles() { close_all(); }
  bool empty() const { return fds_.empty(); }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  // Each regular file of at least kHeldFrom bytes directly in `folder`, never through a link;
  // what cannot be opened is simply freed with its removal.
  void hold_in(const fs::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
      ::close(dir);
      return;
    }
    while (const dirent* e = ::readdir(listing)) {
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_size < kHeldFrom) continue;
      const int fd = ::openat(dir, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) fds_.push_back(fd);
    }
    ::closedir(listing);
  }

 private:
  std::vector<int> fds_;
};

struct HeldRemoval {
  std::error_code error;
  HeldFiles held;
};

Task<std::expected<void, TransportError>> shutdown_request(blobs::fs::FsStore& store) {
  auto answer = co_await blobs::api::shutdown(store.client());
  if (!answer) co_return std::unexpected(TransportError(transport_error::Storage{answer.error().message()}));
  co_return std::expected<void, TransportError>{};
}

}  // namespace

bool valid_batch_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

blobs::fs::FsStoreOptions batch_store_options(const fs::path& batch_folder) {
  blobs::fs::FsStoreOptions o = blobs::fs::FsStoreOptions::for_root(batch_folder);
  o.inline_limits.max_inline_data = 16384;
  o.inline_limits.max_inline_outboard = 16384;
  o.txn_limits.max_read_ops = 10000;
  o.txn_limits.max_write_ops = 1000;
  o.txn_limits.max_read_time = std::chrono::seconds(1);
  o.txn_limits.max_write_time = std::chrono::milliseconds(500);
  o.gc.reset();
  // Its one path export is a fetched blob's temporary copy in a receive folder's partial folder:
  // the landing syncs the deciphered file before placing it, and a copy lost to a crash is
  // exported again from this store, so the copy itself is not synced. The landing only reads
  // and removes it, so on the same file system it is a second name of the store's data file.
  o.sync_exports = false;
  o.link_exports = true;
  o.workers = kBatchStoreWorkers;
  // What a batch holds is fetched again when lost, and every landed file is synced on its own.
  o.meta_sync = false;
  return o;
}

Task<BatchGuard> lock_batches(const Batches& batches) {
  auto slot = batches.slot;
  auto held = co_await slot->lock.lock();
  co_return BatchGuard(std::move(slot), std::move(held));
}

namespace {
// The batch lock when it is free, taken without a wait of its own (every fetch looks at the
// slot; a free lock is the rule). Waiters are never overtaken: a lock handed over is not free.
std::optional<BatchGuard> try_lock_batches(const Batches& batches) {
  auto held = batches.slot->lock.try_lock();
  if (!held) return std::nullopt;
  return std::optional<BatchGuard>(std::in_place, batches.slot, std::move(*held));
}
}  // namespace

Task<std::expected<blobs::fs::FsStore, TransportError>> open_batch_store(runtime::Runtime& rt,
                                                                        fs::path folder,
                                                                        std::string name, bool* made) {
  fs::path batch_folder = folder / name;
  auto is_new = std::make_shared<bool>(false);
  // Lambdas are built before the co_await: GCC 12 frees the captures of one made inside it twice.
  auto make = [batch_folder, is_new] { return create_folder(batch_folder, is_new.get()); };
  if (auto ok = co_await blocking_fs(rt, std::move(make)); !ok) {
    co_return std::unexpected(ok.error());
  }
  if (made) *made = *is_new;
  auto loaded = co_await blobs::fs::fs_store_load(blobs::fs::meta_db_path(batch_folder),
                                                  batch_store_options(batch_folder));
  if (!loaded) co_return std::unexpected(TransportError(transport_error::Storage{loaded.error().message()}));
  co_return std::move(*loaded);
}

Task<std::expected<void, TransportError>> shut_store_down(runtime::Runtime& rt,
                                                          blobs::fs::FsStore& store, bool wait) {
  auto answered = co_await shutdown_request(store);
  if (!answered) co_return answered;
  auto stopped = store.stopped();
  store.close();
  if (wait) {
    auto wait_stopped = [stopped] { return stopped->wait(kStoreStopWait); };
    auto waited = co_await runtime::spawn_blocking(rt, std::move(wait_stopped));
    if (waited && !*waited) log::warn(kBatchesTarget, "a batch store did not stop in time");
  }
  co_return std::expected<void, TransportError>{};
}

namespace {

void put_store(Batch& batch, blobs::fs::FsStore store, bool made = false) {
  batch.store.emplace(std::move(store));
  batch.lost.reset();
  batch.fresh = made ? std::make_shared<blobs::FirstNamed>() : nullptr;
  ++batch.opened;
}

// A store given up and none to take its place: the slot holds nothing that was shut down.
void lose_store(Batch& batch, TransportError error) {
  log::error(kBatchesTarget, "no batch store could be opened again", {log::field("error", error.message())});
  batch.store.reset();
  batch.fresh.reset();
  batch.lost = std::move(error);
}

// Shuts the slot's store down (when it has one) before another takes its place.
Task<std::expected<void, TransportError>> give_up_store(Batch& batch) {
  if (!batch.store) co_return std::expected<void, TransportError>{};
  if (auto shut = co_await shutdown_request(*batch.store); !shut) co_return shut;
  batch.store->close();
  co_return std::expected<void, TransportError>{};
}

// Closes the held files on the blocking pool, then lets go of the batch lock.
Task<void> give_back_space(runtime::Runtime& rt, [[maybe_unused]] BatchGuard guard, HeldFiles held) {
  auto close = [held = std::move(held)]() mutable { held.close_all(); };
  (void)co_await runtime::spawn_blocking(rt, std::move(close));
}

TransportError no_store(const Batch& batch) {
  if (batch.lost) return *batch.lost;
  return TransportError(transport_error::Storage{"no batch store is open"});
}

}  // namespace

Task<std::expected<Batches, TransportError>> new_batches(runtime::Runtime& rt, fs::path folder) {
  auto make = [folder] { return create_folder(folder); };
  if (auto made = co_await blocking_fs(rt, std::move(make)); !made) {
    co_return std::unexpected(made.error());
  }
  auto store = co_await open_batch_store(rt, folder, std::string(kManifestBatch));
  if (!store) co_return std::unexpected(store.error());
  Batches out;
  out.folder = std::move(folder);
  out.slot = std::make_shared<BatchSlot>();
  out.slot->batch.name = std::string(kManifestBatch);
  put_store(out.slot->batch, std::move(*store));
  out.rt = &rt;
  co_return out;
}

Task<std::expected<blobs::api::Store, TransportError>> batch_store(const Batches& batches) {
  auto guard = try_lock_batches(batches);
  if (!guard) {
    auto waited = co_await lock_batches(batches);
    guard.emplace(std::move(waited));
  }
  if (!guard->batch().store) co_return std::unexpected(no_store(guard->batch()));
  guard->batch().fresh.reset();
  co_return guard->batch().store->client();
}

Task<std::expected<NumberedStore, TransportError>> numbered_batch_store(const Batches& batches) {
  auto guard = try_lock_batches(batches);
  if (!guard) {
    auto waited = co_await lock_batches(batches);
    guard.emplace(std::move(waited));
  }
  if (!guard->batch().store) co_return std::unexpected(no_store(guard->batch()));
  co_return NumberedStore{guard->batch().store->client(), guard->batch().opened, guard->batch().fresh};
}

Task<std::string> open_batch_name(const Batches& batches) {
  auto guard = co_await lock_batches(batches);
  co_return guard.batch().name;
}

Task<std::expected<void, TransportError>> open_batch_locked(const Batches& batches,
                                                           BatchGuard& guard, std::string name) {
  if (!valid_batch_name(name)) co_return std::unexpected(TransportError(transport_error::Storage{"not a batch name: " + name}));
  Batch& open = guard.batch();
  if (open.name == name && open.store) co_return std::expected<void, TransportError>{};
  if (auto shut = co_await give_up_store(open); !shut) co_return shut;
  bool made = false;
  auto store = co_await open_batch_store(*batches.rt, batches.folder, name, &made);
  if (store) {
    put_store(open, std::move(*store), made);
    open.name = std::move(name);
    co_return std::expected<void, TransportError>{};
  }
  // Never leave a shut-down store in the slot: every later batch_store would hand it out.
  auto error = store.error();
  log::warn(kBatchesTarget, "could not open a batch; opening the previous one again",
            {log::field("batch", name), log::field("error", error.message())});
  auto again = co_await open_batch_store(*batches.rt, batches.folder, open.name);
  if (!again && open.name != kManifestBatch) {
    again = co_await open_batch_store(*batches.rt, batches.folder, std::string(kManifestBatch));
    if (again) open.name = std::string(kManifestBatch);
  }
  if (again) {
    put_store(open, std::move(*again));
  } else {
    lose_store(open, again.error());
  }
  co_return std::unexpected(error);
}

Task<std::expected<void, TransportError>> open_batch(const Batches& batches, std::string name) {
  if (!valid_batch_name(name)) co_return std::unexpected(TransportError(transport_error::Storage{"not a batch name: " + name}));
  auto guard = co_await lock_batches(batches);
  co_return co_await open_batch_locked(batches, guard, std::move(name));
}

Task<std::expected<void, TransportError>> close_batch(const Batches& batches, std::string name) {
  if (!valid_batch_name(name)) co_return std::unexpected(TransportError(transport_error::Storage{"not a batch name: " + name}));
  auto guard = co_await lock_batches(batches);
  Batch& open = guard.batch();
  if (open.name == name) {
    if (auto shut = co_await give_up_store(open); !shut) co_return shut;
    auto manifest = co_await open_batch_store(*batches.rt, batches.folder, std::string(kManifestBatch));
    if (!manifest) {
      // The closed batch itself is the one store that can take its place.
      auto again = co_await open_batch_store(*batches.rt, batches.folder, open.name);
      if (again) {
        put_store(open, std::move(*again));
      } else {
        lose_store(open, again.error());
      }
      co_return std::unexpected(manifest.error());
    }
    put_store(open, std::move(*manifest));
    open.name = std::string(kManifestBatch);
  }
  // The folder goes now and its result is the answer; the space of its long blobs is given
  // back after, while the lock stays held, so whatever uses the slot next (the next batch's
  // fetches among them) finds it free, and the caller goes on meanwhile (to record the version).
  auto remove = [path = batches.folder / name] {
    HeldRemoval out;
    out.held.hold_in(path / "data");
    out.error = remove_path(path);
    return out;
  };
  auto removed = co_await runtime::spawn_blocking(*batches.rt, std::move(remove));
  if (!removed) co_return std::unexpected(lost_task());
  if (!removed->held.empty()) batches.rt->spawn(give_back_space(*batches.rt, std::move(guard), std::move(removed->held)));
  if (removed->error) co_return std::unexpected(io_error(removed->error));
  co_return std::expected<void, TransportError>{};
}

Task<std::expected<void, TransportError>> clear_batches_locked(const Batches& batches,
                                                              BatchGuard& guard,
                                                              const std::vector<std::string>& keep) {
  std::vector<std::string> skip = keep;
  skip.push_back(std::string(kManifestBatch));
  skip.push_back(guard.batch().name);
  // Listing and type lookups on the blocking pool; an entry's type is never read through a link.
  auto list = [folder = batches.folder, skip]() -> std::expected<std::vector<fs::path>, std::error_code> {
        std::vector<fs::path> out;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return std::unexpected(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) return std::unexpected(ec);
          const fs::path& path = it->path();
          std::string name = path.filename().string();
          if (!valid_batch_name(name)) continue;  // ASCII only, so valid UTF-8 too
          bool kept = false;
          for (const auto& s : skip) kept = kept || s == name;
          if (kept) continue;
          auto type = it->symlink_status(ec);
          if (ec) return std::unexpected(ec);
          if (type.type() == fs::file_type::directory) out.push_back(path);
        }
        if (ec) return std::unexpected(ec);
        return out;
      };
  auto listed = co_await runtime::spawn_blocking(*batches.rt, std::move(list));
  if (!listed) co_return std::unexpected(lost_task());
  if (!*listed) co_return std::unexpected(io_error(listed->error()));
  for (const auto& path : **listed) {
    if (auto removed = co_await remove_batch(*batches.rt, path); !removed) co_return removed;
  }
  co_return std::expected<void, TransportError>{};
}

Task<std::expected<void, TransportError>> clear_batches(const Batches& batches,
                                                       std::vector<std::string> keep) {
  auto guard = co_await lock_batches(batches);
  co_return co_await clear_batches_locked(batches, guard, keep);
}

Task<std::expected<void, TransportError>> keep_only_blobs(const Batches& batches, std::vector<blobs::Hash> keep) {
  auto store = co_await batch_store(batches);
  if (!store) co_return std::unexpected(store.error());
  auto storage = [](const auto& e) { return TransportError(transport_error::Storage{e.message()}); };
  std::vector<blobs::Hash> gone;
  auto listing = blobs::api::list_blobs(*store);
  for (;;) {
    auto next = co_await listing.next();
    if (!next) co_return std::unexpected(storage(next.error()));
    if (!*next) break;
    if (!**next) co_return std::unexpected(storage((**next).error()));
    const blobs::Hash& hash = ***next;
    if (std::find(keep.begin(), keep.end(), hash) == keep.end()) gone.push_back(hash);
  }
  if (gone.empty()) co_return std::expected<void, TransportError>{};
  // Answered once the deletion is committed and the blobs' files are gone.
  if (auto deleted = co_await blobs::api::delete_blobs(*store, std::move(gone), true); !deleted)
    co_return std::unexpected(storage(deleted.error()));
  co_return std::expected<void, TransportError>{};
}

Task<std::expected<void, TransportError>> close_batches(Batches batches, bool keep_folder) {
  {
    auto guard = co_await lock_batches(batches);
    if (guard.batch().store) {
      if (auto shut = co_await shut_store_down(*batches.rt, *guard.batch().store, true); !shut) co_return shut;
    }
  }
  if (keep_folder) co_return std::expected<void, TransportError>{};
  co_return co_await remove_batch(*batches.rt, batches.folder);
}

Task<std::expected<void, TransportError>> remove_batch(runtime::Runtime& rt, fs::path path) {
  auto remove = [path] { return remove_path(path); };
  co_return co_await blocking_fs(rt, std::move(remove));
}

}  // namespace brennoak::core::transport::peer
