/*
 * Carries a blob's storage from absent through partial files to complete, where data and outboard
 * each sit in memory or in a file. storage_write_batch takes the current state and a batch, and
 * returns the next state with the entry state to record in the metadata, if that changed. Small
 * new blobs are first gathered in memory, and large ones go straight to files. Pending deletes of
 * the hash are called off through the delete set before existing partial files are written again.
 * The queries and readers at the end look at the state inside the cell's read callback and answer
 * according to which alternative it holds.
 */
#include "blobs/store/fs/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"

namespace brennoak::blobs::fs {
namespace {

constexpr std::string_view kStorageTarget = "blobs::store::fs";

IoError storage_other(std::string text) { return IoError::custom(IoKind::Other, std::move(text)); }

std::uint64_t outboard_len(std::uint64_t size) { return verified::outboard_size(size); }

// Writes every written range of a sparse buffer at its own offset.
IoResult<void> write_sparse(int fd, const store::SparseMemFile& file) {
  // The boundaries come in start and end pairs: {0, 1024, 4096, 5000} leads to writes of 0 to 1024
  // and 4096 to 5000, and the gap is not written. A last start without an end is not visited.
  auto b = file.written().boundaries();
  auto buffer = file.buffer();
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint64_t start = b[i];
    // The end is clipped to the bytes the buffer holds; a range that starts beyond them is then
    // skipped.
    std::uint64_t end = std::min<std::uint64_t>(b[i + 1], buffer.size());
    if (start >= end) continue;
    auto piece =
        buffer.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    if (auto w = write_all_at(fd, piece, start); !w) return w;
  }
  return {};
}

// Creates a missing file but does not truncate an existing one, so bytes the caller does not
// overwrite stay.
IoResult<Fd> open_rw(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return Fd(fd);
}

// Shifting gives the same little-endian bytes on any host: 1024 (0x400) becomes 00 04 followed by
// six zero bytes.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

struct FileWrite {
  BlobStorage storage;
  std::optional<EntryState> update;
};

// Writes the batch into the files of a partial blob and merges its bitfield. `always_report`
// reports the partial state even when the validated size did not change (first spill).
IoResult<BatchOutcome> file_batch(PartialFileStorage storage,
                                  std::span<const api::BaoContentItem> items, const Bitfield& batch,
                                  const StorageContext& ctx, bool always_report) {
  // The bytes go in before the bitfield is merged, so a failed write never leaves a bitfield that
  // claims them.
  if (auto w = write_batch_items(storage, items, batch.size); !w) return std::unexpected(w.error());
  auto change = bitfield_update(storage.bitfield, batch);
  if (storage.bitfield.is_complete()) {
    auto placed = partial_into_complete(std::move(storage), *ctx.options);
    if (!placed) return std::unexpected(placed.error());
    return BatchOutcome{std::move(placed->storage), std::move(placed->state)};
  }
  BatchOutcome out{BlobStorage(), std::nullopt};
  // True only for the batch that first makes the size validated. Later batches that just add
  // ranges find it already set and return no update, which spares the metadata a write for each
  // batch.
  bool size_now_known = change.kind == BitfieldUpdate::Kind::StateChanged &&
                        !change.before.validated_size && change.after.validated_size;
  if (always_report || size_now_known) {
    out.update = EntryState::partial(storage.bitfield.validated_size());
  }
  // Moved last, because the lines above still read its bitfield.
  out.storage = std::move(storage);
  return out;
}

}  // namespace

const char* storage_name(const BlobStorage& storage) {
  // In the order of BlobStorage's alternatives, as are the case numbers in the switches below. A
  // state added or moved there needs the same change here and in them.
  static constexpr const char* kNames[] = {"Initial",     "Loading",  "Absent",
                                           "PartialFile", "Complete", "Poisoned"};
  return kNames[storage.index()];
}

runtime::Receiver<std::monostate> StorageCell::subscribe() {
  // One slot is enough: a signal carries no content, so one waiting signal stands for any number
  // of changes.
  auto [tx, rx] = runtime::channel<std::monostate>(1);
  std::lock_guard lock(watch_mutex_);
  watchers_.push_back(std::move(tx));
  // The move is spelled out because a structured binding is not moved implicitly on return.
  return std::move(rx);
}

void StorageCell::notify() {
  std::lock_guard lock(watch_mutex_);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    // try_send does not wait, so a slow watcher cannot hold up the others under the lock. A full
    // channel means its watcher still has a signal to take, so it stays; a closed one is dropped
    // here, the only place where watchers are removed.
    auto sent = it->try_send(std::monostate{});
    if (!sent && sent.error().kind == runtime::TrySendFailure::Closed) {
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
}

// A file deleted while open can still be written through its descriptor, but its link count is 0
// and the bytes vanish on close. One such file out of the three, or a descriptor that is missing
// or cannot be queried, makes the whole set count as lost.
bool partial_files_unlinked(const PartialFileStorage& storage) {
  for (int fd : {storage.data.get(), storage.outboard.get(), storage.sizes.get()}) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) return true;
  }
  return false;
}

// Rebuilds the in-memory form as three files and attaches its bitfield last, once they are written
// and synced. An empty `mem` is valid input too: it gives files without content, ready for
// file_batch.
IoResult<PartialFileStorage> spill_mem_entry_to_files(const store::PartialBlobStorage& mem,
                                                      const StorageContext& ctx) {
  auto files = open_partial_files(ctx.hash, ctx.options->paths, *ctx.delete_set);
  if (!files) return files;
  if (auto w = write_sparse(files->data.get(), mem.data); !w) return std::unexpected(w.error());
  if (auto w = write_sparse(files->outboard.get(), mem.outboard); !w) {
    return std::unexpected(w.error());
  }
  auto slot = le64(mem.size.size);
  // The sizes file has one 8-byte slot per group, so an offset of three group lengths puts the
  // size at byte 24.
  if (auto w = write_all_at(files->sizes.get(), slot, 8 * (mem.size.offset / verified::kGroupLen));
      !w) {
    return std::unexpected(w.error());
  }
  // Synced before returning, since the caller then hands out an entry state that lets the metadata
  // refer to these files.
  for (int fd : {files->data.get(), files->outboard.get(), files->sizes.get()}) {
    if (auto s = sync_fd(fd); !s) return std::unexpected(s.error());
  }
  files->bitfield = mem.bitfield;
  return files;
}

// Places data and outboard separately, each by its own limit. With the default limits 16384 bytes
// of data stay inline and 16385 go to a file.
IoResult<PlacedImport> partial_mem_into_complete(store::PartialBlobStorage mem,
                                                 const StorageContext& ctx) {
  const FsStoreOptions& options = *ctx.options;
  const std::uint64_t size = mem.bitfield.size;
  const std::uint64_t ob_len = outboard_len(size);
  // The partial state is a placeholder; each return before the last assignment is an error.
  PlacedImport out{EntryState::partial(std::nullopt), {}};
  DataLocation data;
  if (size <= options.inline_limits.max_inline_data) {
    auto bytes = std::move(mem.data).take_buffer();
    bytes.resize(static_cast<std::size_t>(size));
    // Copied before the move below: one copy serves readers from the storage, the other goes into
    // the entry state.
    out.storage.data.mem = blobs::Bytes(bytes);
    out.storage.data.size = size;
    data = DataLocation::inline_bytes(std::move(bytes));
  } else {
    // Comes before the file is opened, so that a delete still pending for this hash does not take
    // away the file about to be written.
    if (auto p = ctx.delete_set->protect(ctx.hash); !p)
      return std::unexpected(storage_other(p.error().message()));
    auto fd = open_rw(blob_file_path(options.paths.data_dir, ctx.hash, BlobFileKind::Data));
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_sparse(fd->get(), mem.data); !w) return std::unexpected(w.error());
    out.storage.data.file = std::make_shared<Fd>(std::move(*fd));
    out.storage.data.size = size;
    data = DataLocation::owned(size);
  }
  OutboardLocation outboard;
  if (ob_len > options.inline_limits.max_inline_outboard) {
    auto fd = open_rw(blob_file_path(options.paths.data_dir, ctx.hash, BlobFileKind::Outboard));
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_sparse(fd->get(), mem.outboard); !w) return std::unexpected(w.error());
    BytesOrFile ob;
    ob.file = std::make_shared<Fd>(std::move(*fd));
    ob.size = ob_len;
    out.storage.outboard = std::move(ob);
    outboard = OutboardLocation::owned();
  } else if (ob_len == 0) {
    // The storage's outboard stays unset here, which CellOutboardReader answers with an unexpected
    // end.
    outboard = OutboardLocation::not_needed();
  } else {
    auto bytes = std::move(mem.outboard).take_buffer();
    bytes.resize(static_cast<std::size_t>(ob_len));
    BytesOrFile ob;
    ob.mem = blobs::Bytes(bytes);
    ob.size = ob_len;
    out.storage.outboard = std::move(ob);
    outboard = OutboardLocation::inline_bytes(std::move(bytes));
  }
  out.state = EntryState::complete(std::move(data), std::move(outboard));
  return out;
}

// The state passed in is consumed. On an error it is not handed back, so the caller has to settle
// what the cell holds afterwards.
IoResult<BatchOutcome> storage_write_batch(BlobStorage storage,
                                           std::span<const api::BaoContentItem> items,
                                           const Bitfield& batch, const StorageContext& ctx) {
  // A complete blob already has every byte, so the batch is dropped and nothing is reported.
  if (std::holds_alternative<CompleteStorage>(storage)) {
    return BatchOutcome{std::move(storage), std::nullopt};
  }
  if (std::holds_alternative<StoragePoisoned>(storage)) {
    return std::unexpected(storage_other("poisoned storage"));
  }
  if (std::holds_alternative<StorageInitial>(storage)) return std::unexpected(storage_other("initial"));
  if (std::holds_alternative<StorageLoading>(storage)) return std::unexpected(storage_other("loading"));

  if (auto* files = std::get_if<PartialFileStorage>(&storage)) {
    // Taken out of any delete pending for this hash before anything is written. Files that
    // already lost their names were deleted under the entry: what they claim is gone, so the
    // blob starts again from nothing.
    if (auto p = ctx.delete_set->protect(ctx.hash); !p)
      return std::unexpected(storage_other(p.error().message()));
    if (!partial_files_unlinked(*files)) {
      return file_batch(std::move(*files), items, batch, ctx, false);
    }
    log::warn(kStorageTarget, "files of a partial blob were deleted, starting it again",
              {log::field("hash", ctx.hash.to_hex())});
    // Destroys the partial storage that `files` points into, so `files` must not be used from here
    // on. Control falls through to the path for an absent blob.
    storage = StorageAbsent{};
  }

  // Absent: the first batch of a blob the metadata does not have.
  store::PartialBlobStorage mem;
  // Becomes the furthest byte a leaf reaches. Leaves of 16384 bytes at 0 and 1000 bytes at 16384
  // give 17384, which is over the default inline limit and selects files.
  std::uint64_t end = 0;
  bool any_leaf = false;
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<api::BaoLeaf>(&item)) {
      // Tested by subtraction because the sum could wrap round to a small end and select the
      // memory path.
      if (leaf->data.size() > UINT64_MAX - leaf->offset) {
        return std::unexpected(storage_other("u64 overflow for leaf end"));
      }
      any_leaf = true;
      end = std::max<std::uint64_t>(end, leaf->offset + leaf->data.size());
    }
  }
  // A batch of parents alone has no leaf end to judge by and starts in memory as well.
  if (!any_leaf || end <= ctx.options->inline_limits.max_inline_data) {
    if (auto w = store::partial_mem_write_batch(mem, batch.size, items); !w) {
      return std::unexpected(w.error());
    }
    bitfield_update(mem.bitfield, batch);
    if (mem.bitfield.is_complete()) {
      auto placed = partial_mem_into_complete(std::move(mem), ctx);
      if (!placed) return std::unexpected(placed.error());
      return BatchOutcome{std::move(placed->storage), std::move(placed->state)};
    }
    // Small but unfinished: no state holds partial data in memory, so it goes to files between
    // batches.
    auto files = spill_mem_entry_to_files(mem, ctx);
    if (!files) return std::unexpected(files.error());
    // Read before the braces below, which move the files out before their second member is
    // evaluated.
    auto validated = files->bitfield.validated_size();
    return BatchOutcome{std::move(*files), EntryState::partial(validated)};
  }
  // `mem` is still empty here, so this only prepares the files and file_batch writes the items.
  // Passing true reports the new entry even when its size is not validated yet.
  auto files = spill_mem_entry_to_files(mem, ctx);
  if (!files) return std::unexpected(files.error());
  return file_batch(std::move(*files), items, batch, ctx, true);
}

void storage_set_complete(StorageCell& cell, CompleteStorage complete) {
  cell.write([&](BlobStorage& s) {
    // Only an absent or partial blob is replaced. A storage that is already complete keeps its
    // open files, and the remaining states are left as they are.
    if (std::holds_alternative<StorageAbsent>(s) || std::holds_alternative<PartialFileStorage>(s)) {
      s = std::move(complete);
    }
    return true;
  });
}

IoResult<Bitfield> storage_bitfield(const BlobStorage& storage) {
  switch (storage.index()) {
    case 0:
      return std::unexpected(storage_other("initial storage should not be used"));
    case 1:
      return std::unexpected(storage_other("loading storage should not be used"));
    case 2:
      // An absent blob simply has no ranges here, while storage_bitfield_locked reports it as not
      // found.
      return Bitfield{};
    case 3:
      return std::get<PartialFileStorage>(storage).bitfield;
    case 4:
      return Bitfield::complete_of(std::get<CompleteStorage>(storage).data.size);
    default:
      return std::unexpected(storage_other("poisoned storage should not be used"));
  }
}

IoResult<Bitfield> storage_bitfield_locked(const StorageCell& cell) {
  return cell.read([](const BlobStorage& s) -> IoResult<Bitfield> {
    switch (s.index()) {
      case 0:
        return std::unexpected(storage_other("initial"));
      case 1:
        return std::unexpected(storage_other("loading"));
      case 2:
        return std::unexpected(IoError::custom(IoKind::NotFound, "entry not found"));
      case 3:
        return std::get<PartialFileStorage>(s).bitfield;
      case 4:
        return Bitfield::complete_of(std::get<CompleteStorage>(s).data.size);
      default:
        return std::unexpected(storage_other("poisoned storage"));
    }
  });
}

IoResult<std::uint64_t> storage_current_size(const StorageCell& cell) {
  return cell.read([](const BlobStorage& s) -> IoResult<std::uint64_t> {
    switch (s.index()) {
      case 0:
        return std::unexpected(storage_other("initial"));
      case 1:
        return std::unexpected(storage_other("loading"));
      case 2:
        return std::unexpected(IoError::custom(IoKind::NotFound, "entry not found"));
      case 3:
        // A partial blob's size is read from its sizes file on each call, not taken from the
        // bitfield.
        return read_sizes_file(std::get<PartialFileStorage>(s).sizes.get());
      case 4:
        return std::get<CompleteStorage>(s).data.size;
      default:
        return std::unexpected(storage_other("poisoned storage"));
    }
  });
}

namespace {

std::expected<void, std::error_code> read_bytes_or_file(const BytesOrFile& b, std::uint64_t offset,
                                                        std::span<std::uint8_t> out) {
  // An open file takes precedence; the memory bytes are used only without one.
  if (b.is_file()) return verified::FileReadAt(b.file->get()).read_exact_at(offset, out);
  return verified::MemoryReadAt(b.mem.span()).read_exact_at(offset, out);
}

std::error_code unusable() { return std::make_error_code(std::errc::io_error); }

}  // namespace

std::expected<void, std::error_code> CellDataReader::read_exact_at(
    std::uint64_t offset, std::span<std::uint8_t> out) const {
  return cell_->read([&](const BlobStorage& s) -> std::expected<void, std::error_code> {
    if (const auto* p = std::get_if<PartialFileStorage>(&s)) {
      // The bitfield is not consulted: a hole in the file reads as zeros, so the caller has to
      // know which ranges are valid.
      return verified::FileReadAt(p->data.get()).read_exact_at(offset, out);
    }
    if (const auto* c = std::get_if<CompleteStorage>(&s)) {
      // The offset is compared first so that the subtraction cannot wrap. With size 100, offset 90
      // and 20 bytes wanted, 10 remain and the read fails; an empty read at 100 passes.
      if (offset > c->data.size || c->data.size - offset < out.size()) {
        return std::unexpected(verified::unexpected_end_error());
      }
      return read_bytes_or_file(c->data, offset, out);
    }
    return std::unexpected(unusable());
  });
}

std::expected<void, std::error_code> CellOutboardReader::read_exact_at(
    std::uint64_t offset, std::span<std::uint8_t> out) const {
  return cell_->read([&](const BlobStorage& s) -> std::expected<void, std::error_code> {
    if (const auto* p = std::get_if<PartialFileStorage>(&s)) {
      return verified::FileReadAt(p->outboard.get()).read_exact_at(offset, out);
    }
    if (const auto* c = std::get_if<CompleteStorage>(&s)) {
      if (!c->outboard) return std::unexpected(verified::unexpected_end_error());
      return read_bytes_or_file(*c->outboard, offset, out);
    }
    return std::unexpected(unusable());
  });
}

IoResult<std::vector<std::uint8_t>> storage_read_data(const StorageCell& cell, std::uint64_t offset,
                                                      std::uint64_t length) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  // Wraps the reference in a shared_ptr that owns nothing, as the reader wants one. This holds
  // because the reader is a temporary that ends with this statement, before the cell can go; it
  // only calls read, so the const_cast changes nothing.
  auto r = CellDataReader(std::shared_ptr<StorageCell>(std::shared_ptr<StorageCell>(),
                                                       const_cast<StorageCell*>(&cell)))
               .read_exact_at(offset, out);
  if (!r) {
    if (r.error() == verified::unexpected_end_error()) {
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    // All unusable states fail with the same code, so the state's name is looked up to give a
    // poisoned one its own words. Other failures pass on their error number.
    auto state = cell.read([](const BlobStorage& s) { return storage_name(s); });
    if (std::string_view(state) == "Poisoned") return std::unexpected(storage_other("poisoned storage"));
    return std::unexpected(IoError::from_errno(r.error().value()));
  }
  return out;
}

IoError entity_dead_error() { return storage_other("entity is dead"); }
IoError entity_busy_error() { return IoError::custom(IoKind::ResourceBusy, ""); }

}  // namespace brennoak::blobs::fs
