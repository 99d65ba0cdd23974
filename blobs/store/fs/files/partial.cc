/*
 * Takes a partial blob from open files through verified writes to a finished entry. A load opens
 * the files and gets a Bitfield by reading the bitfield file or by verifying data; the
 * PartialFileStorage it returns is then passed to every later step. Write calls put leaves and
 * parent records in place through run buffers and note sizes in storage.stamps, but do not touch
 * storage.bitfield. Persisting writes out the noted sizes and syncs the content before it stores
 * the bitfield. Completion consumes the storage and picks memory or file for data and outboard
 * separately.
 */
#include "blobs/store/fs/files/partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "blobs/util/varint.h"
#include "platform/blake3/blake3.h"
#include "platform/io/room.h"
#include "platform/log/log.h"

namespace brennoak::blobs::fs {
namespace {

constexpr std::string_view kTarget = "blobs::store::fs::bao_file";

IoResult<Fd> open_rw_create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return Fd(fd);
}

IoError invalid(std::string text) { return IoError::custom(IoKind::InvalidData, std::move(text)); }

// Reads the whole bitfield file, empties it and syncs it, then checks what was read.
IoResult<Bitfield> consume_bitfield_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) return std::unexpected(IoError::last_os_error());
  Fd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  if (auto r = read_exact_at(file.get(), bytes, 0); !r) return std::unexpected(r.error());
  // The file is emptied before its bytes are judged, so each load uses a stored bitfield at most
  // once. Writes that follow the load make the old contents stale, and an empty file sends the
  // next load to the rebuild.
  while (::ftruncate(file.get(), 0) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  // The truncation must be durable before the bitfield is handed out; otherwise a crash could
  // bring back the old bitfield beside newer data.
  if (auto s = sync_fd(file.get()); !s) return std::unexpected(s.error());
  // Zero length is what an earlier load leaves behind when no persist followed it, so it is
  // reported apart from a damaged file.
  if (bytes.empty()) return std::unexpected(invalid("File marked dirty"));
  if (bytes.size() < 32) return std::unexpected(invalid("File too short"));
  std::span<const std::uint8_t> payload(bytes.data() + 32, bytes.size() - 32);
  auto digest = blake3::hash(payload);
  if (!std::equal(digest.begin(), digest.end(), bytes.begin())) {
    return std::unexpected(invalid("Hash mismatch"));
  }
  std::size_t pos = 0;
  // The count includes the size, so 3, 20000, 0, 16 means a size of 20000 and the boundaries 0 and
  // 16. The loop also stops at the end of the payload, which keeps a huge count from driving it
  // further than the bytes present.
  auto count = get_varint(payload, pos);
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 0; count && i < *count && pos < payload.size(); ++i) {
    auto v = get_varint(payload, pos);
    if (!v) break;
    values.push_back(*v);
  }
  // A count of 0 lacks even the size, and fewer values than counted means the payload ended early.
  // Past this check values holds at least one element, which front() and begin() + 1 below rely
  // on.
  if (!count || *count == 0 || values.size() != *count) {
    return std::unexpected(IoError::custom(IoKind::Other, "invalid bitfield payload"));
  }
  std::uint64_t size = values.front();
  auto ranges =
      ChunkSet::from_boundaries(std::vector<std::uint64_t>(values.begin() + 1, values.end()));
  if (!ranges) {
    return std::unexpected(
        IoError::custom(IoKind::Other, "invalid bitfield payload: boundaries do not ascend"));
  }
  return Bitfield::make(std::move(*ranges), size);
}

IoResult<std::vector<std::uint8_t>> read_head(int fd, std::uint64_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto r = read_exact_at(fd, out, 0); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

IoResult<PartialFileStorage> open_partial_files(const Hash& hash, const StorePaths& paths,
                                                DeleteSet& delete_set) {
  // Runs before the opens: a deletion still pending for this hash could otherwise remove the files
  // after they were opened here.
  if (auto p = delete_set.protect(hash); !p) {
    return std::unexpected(IoError::custom(IoKind::Other, p.error().message()));
  }
  PartialFileStorage s;
  auto data = open_rw_create(blob_file_path(paths.data_dir, hash, BlobFileKind::Data));
  if (!data) return std::unexpected(data.error());
  auto outboard = open_rw_create(blob_file_path(paths.data_dir, hash, BlobFileKind::Outboard));
  if (!outboard) return std::unexpected(outboard.error());
  auto sizes = open_rw_create(blob_file_path(paths.data_dir, hash, BlobFileKind::Sizes));
  if (!sizes) return std::unexpected(sizes.error());
  s.data = std::move(*data);
  s.outboard = std::move(*outboard);
  s.sizes = std::move(*sizes);
  return s;
}

IoResult<std::uint64_t> read_sizes_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  auto len = static_cast<std::uint64_t>(st.st_size);
  if (len < 8) return 0;
  std::array<std::uint8_t, 8> b{};
  // Rounds the length down to whole slots and steps back one. With 20 bytes, 20 / 8 * 8 - 8 is 8,
  // so bytes 8 to 15 are read and the 4 trailing bytes are ignored.
  if (auto r = read_exact_at(fd, b, len / 8 * 8 - 8); !r) return std::unexpected(r.error());
  std::uint64_t v = 0;
  // Slots are little-endian: the loop starts at the top byte, b[7], and shifts each lower one in
  // behind it. flush_size_stamps writes the same order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

namespace {

// A batch's writes into one file: pieces that follow each other go out in one call.
class RunWriter {
 public:
  // The descriptor is borrowed and must outlive the writer. Nothing is written on destruction, so
  // a caller has to end with flush() or the pieces still held are lost.
  explicit RunWriter(int fd) : fd_(fd) {}
  // `bytes` must stay valid until the next flush.
  IoResult<void> add(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // A gap, a backward jump or a full run ends the current run. Length is tested before the new
    // piece is added: with 16 KiB pieces, eight make 128 KiB and the ninth starts a new run. An
    // error returned here belongs to the earlier pieces, and the new one has not been taken.
    if (!pieces_.empty() && (offset != end_ || pieces_.size() >= kMaxPieces || end_ - start_ >= kMaxRunBytes)) {
      if (auto w = flush(); !w) return w;
    }
    if (pieces_.empty()) start_ = end_ = offset;
    pieces_.push_back(bytes);
    end_ += bytes.size();
    return {};
  }
  IoResult<void> flush() {
    if (pieces_.empty()) return {};
    auto w = write_all_at(fd_, pieces_, start_);
    // Cleared on failure too, so a later flush does not retry the failed run, and the spans are
    // not kept beyond the call.
    pieces_.clear();
    return w;
  }

 private:
  static constexpr std::size_t kMaxPieces = 1024;
  // A write that long makes the file system ask for page-cache folios that long, which a busy
  // machine's memory must first be compacted for; writes of 128 KiB cost about a quarter of the
  // CPU of 1 MiB ones there, and no more syscalls than that matter.
  static constexpr std::uint64_t kMaxRunBytes = 128 << 10;
  int fd_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

using Record = std::array<std::uint8_t, 64>;

// Notes that the group at `slot` belongs to a blob of `size` bytes, and decides whether that can
// wait in memory. It compares what the file answers now (file_value) with what it would answer
// once the waiting runs were written (top_value).
IoResult<void> stamp_size(PartialFileStorage& storage, std::uint64_t slot, std::uint64_t size) {
  auto& z = storage.stamps;
  if (!z.known) {
    struct stat st {};
    if (::fstat(storage.sizes.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    auto len = static_cast<std::uint64_t>(st.st_size);
    z.file_last.reset();
    z.file_value = 0;
    if (len >= 8) {
      auto v = read_sizes_file(storage.sizes.get());
      if (!v) return std::unexpected(v.error());
      z.file_last = len / 8 - 1;
      z.file_value = *v;
    }
    z.top = z.file_last;
    z.top_value = z.file_value;
    // Set only after the stat and the read succeeded, so a failure above makes the next stamp look
    // at the file again.
    z.known = true;
  }
  auto* back = z.waiting.empty() ? nullptr : &z.waiting.back();
  // Only the newest run is extended. With first 4 and count 2, slot 5 is already covered, slot 6
  // raises the count to 3, and slot 8 starts a new run. A different size for an older slot also
  // becomes a new run, and wins because the flush writes runs in order.
  if (back && back->value == size && slot >= back->first && slot <= back->first + back->count) {
    if (slot == back->first + back->count) ++back->count;
  } else {
    z.waiting.push_back({slot, 1, size});
  }
  // Equality counts: stamping the last slot again with another size changes the file's answer
  // although no slot is added.
  if (!z.top || slot >= *z.top) {
    z.top = slot;
    z.top_value = size;
  }
  constexpr std::size_t kMaxRuns = 4096;
  // Suppose the file's last slot is 3 with value 100000. Stamping slot 5 with 100000 can wait,
  // since a reader gets 100000 either way; stamping it with 120000 flushes at once. A file without
  // a whole slot has no answer, so its first stamp is written immediately.
  bool file_answers = z.file_last && z.file_value == z.top_value;
  // The run limit bounds memory when leaves arrive scattered: the 4097th waiting run forces a
  // flush even though the file's answer is right.
  if (!file_answers || z.waiting.size() > kMaxRuns) return flush_size_stamps(storage);
  return {};
}

}  // namespace

IoResult<void> flush_size_stamps(PartialFileStorage& storage) {
  auto& z = storage.stamps;
  std::vector<std::uint8_t> bytes;
  for (const auto& run : z.waiting) {
    bytes.resize(static_cast<std::size_t>(run.count) * 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The value repeats every 8 bytes, lowest byte first, so a run of 3 slots becomes 24 bytes
      // sent in one write.
      bytes[i] = static_cast<std::uint8_t>(run.value >> (8 * (i % 8)));
    }
    if (auto w = write_all_at(storage.sizes.get(), bytes, 8 * run.first); !w) {
      z.known = false;  // read the file again before trusting these fields
      z.waiting.clear();
      return w;
    }
  }
  z.waiting.clear();
  // The file now ends at the top slot. `known` is left alone, so a flush before the first stamp
  // does not keep that stamp from reading the file.
  z.file_last = z.top;
  z.file_value = z.top_value;
  return {};
}

IoResult<void> write_verified_items(PartialFileStorage& storage,
                                    const std::vector<verified::StreamItem>& items,
                                    std::uint64_t size) {
  RunWriter data(storage.data.get());
  RunWriter outboard(storage.outboard.get());
  std::vector<Record> records;
  // Each item adds at most one record, so this capacity is never exceeded. A reallocation would
  // move the records and leave the outboard writer's spans dangling.
  records.reserve(items.size());  // pieces point into it until the flush
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<verified::LeafItem>(&item)) {
      if (leaf->offset % verified::kGroupLen != 0 || leaf->data.size() > verified::kGroupLen) {
        // What came before the bad leaf is written, as item by item.
        if (auto w = data.flush(); !w) return w;
        if (auto w = outboard.flush(); !w) return w;
        return std::unexpected(
            IoError::custom(IoKind::InvalidInput, "leaf not aligned to a chunk group"));
      }
      log::trace(kTarget, "write_batch",
                 {log::field("o", leaf->offset), log::field("l", leaf->data.size())});
      if (auto w = data.add(leaf->offset, leaf->data); !w) return w;
      // The slot can reach its file before the leaf does, as the leaf may still sit in the run
      // buffer. A rebuild takes only the size from the slot and checks the data itself.
      if (auto w = stamp_size(storage, leaf->offset / verified::kGroupLen, size); !w) return w;
    } else if (const auto* parent = std::get_if<verified::ParentItem>(&item)) {
      auto index = verified::pre_order_index(parent->node, size);
      if (!index) continue;
      auto& record = records.emplace_back();
      std::copy(parent->left.begin(), parent->left.end(), record.begin());
      std::copy(parent->right.begin(), parent->right.end(), record.begin() + 32);
      // Records are 64 bytes, left hash then right hash, so index 3 lies at byte 192. Parents with
      // successive indexes therefore join into one write.
      if (auto w = outboard.add(*index * 64, record); !w) return w;
    }
  }
  if (auto w = data.flush(); !w) return w;
  return outboard.flush();
}

namespace {

// The data file's room is taken a piece ahead of the leaves written, never past the blob's size:
// writes then land in blocks already allocated instead of each reserving its blocks as it comes
// (about a third less of the store's time in its writes on ext4), and a sender's announced size
// takes no more room than a piece beyond what it sent. Only a help: where taking it fails, the
// writes tell. Only where the file system takes room without writing it.
constexpr std::uint64_t kRoomAhead = 64 << 20;

// Keeps room.to as the end of the range already asked for and extends it once a batch reaches
// beyond it. With a size of 200 MiB, a first leaf ending at 16 KiB asks for 64 MiB + 16 KiB, and
// later batches ending within that return early.
void take_room_ahead(PartialFileStorage& storage, std::span<const api::BaoContentItem> items,
                     std::uint64_t size) {
  DataRoom& room = storage.room;
  if (!room.known) {
    room.known = true;
    room.taken = io::takes_room_without_writing(storage.data.get());
  }
  if (!room.taken) return;
  std::uint64_t end = 0;
  for (const auto& item : items)
    if (const auto* leaf = std::get_if<api::BaoLeaf>(&item))
      end = std::max(end, leaf->offset + std::min<std::uint64_t>(leaf->data.size(), UINT64_MAX - leaf->offset));
  if (end <= room.to || room.to >= size) return;
  // The addition saturates instead of wrapping; a wrapped sum would come out below room.to and
  // make the length passed to fallocate wrong.
  const std::uint64_t to = std::min(size, end > UINT64_MAX - kRoomAhead ? UINT64_MAX : end + kRoomAhead);
  // off_t is signed, so a larger value would turn negative in the casts below.
  if (to > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  (void)::fallocate(storage.data.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(room.to),
                    static_cast<off_t>(to - room.to));
  // Advanced whether or not fallocate succeeded, so a refused range is not asked for again with
  // every batch. KEEP_SIZE leaves the file's reported length as it was.
  room.to = to;
}

}  // namespace

IoResult<void> write_batch_items(PartialFileStorage& storage,
                                 std::span<const api::BaoContentItem> items, std::uint64_t size) {
  // Comes before the leaves are written, so that they can land in the room just taken.
  take_room_ahead(storage, items, size);
  RunWriter data(storage.data.get());
  RunWriter outboard(storage.outboard.get());
  std::vector<Record> records;
  records.reserve(items.size());  // pieces point into it until the flush
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<api::BaoLeaf>(&item)) {
      // The last test keeps offset plus length within 64 bits, which the run writer's end_ depends
      // on. Unlike write_verified_items, this accepts a leaf that starts inside a group; the
      // division below then stamps the slot of the group containing it.
      if (leaf->offset % verified::kChunkLen != 0 || leaf->data.size() > verified::kGroupLen ||
          leaf->data.size() > UINT64_MAX - leaf->offset) {
        // What came before the bad leaf is written, as item by item.
        if (auto w = data.flush(); !w) return w;
        if (auto w = outboard.flush(); !w) return w;
        return std::unexpected(
            IoError::custom(IoKind::InvalidInput, "leaf not aligned to a chunk"));
      }
      if (log::enabled(log::Level::Trace, kTarget)) {
        log::trace(kTarget, "write_batch f=" + std::to_string(storage.data.get()) +
                                " o=" + std::to_string(leaf->offset) +
                                " l=" + std::to_string(leaf->data.size()));
      }
      if (auto w = data.add(leaf->offset, leaf->data.span()); !w) return w;
      if (auto w = stamp_size(storage, leaf->offset / verified::kGroupLen, size); !w) return w;
    } else {
      const auto& parent = std::get<api::BaoParent>(item);
      if ((parent.node & 0xF) != 0xF) continue;  // inside one chunk group
      // Turns a chunk-level node number into a group-level one. Nodes that pass the mask have the
      // form 16k + 15, so the division is exact and gives 2k + 1: 15 becomes 1, 31 becomes 3 and
      // 47 becomes 5, while node 7 was skipped above.
      auto index = verified::pre_order_index(verified::TreeNode{(parent.node - 7) / 8}, size);
      if (!index) continue;
      auto& record = records.emplace_back();
      std::copy(parent.left.begin(), parent.left.end(), record.begin());
      std::copy(parent.right.begin(), parent.right.end(), record.begin() + 32);
      if (auto w = outboard.add(*index * 64, record); !w) return w;
    }
  }
  if (auto w = data.flush(); !w) return w;
  return outboard.flush();
}

std::vector<std::uint8_t> bitfield_payload(const Bitfield& bitfield) {
  auto boundaries = bitfield.ranges.boundaries();
  std::vector<std::uint8_t> out;
  // One more than the boundaries, because the size is counted as well: size 5000 with boundaries 0
  // and 4 gives 3, 5000, 0, 4. consume_bitfield_file depends on this layout.
  put_varint(out, boundaries.size() + 1);
  put_varint(out, bitfield.size);
  for (auto b : boundaries) put_varint(out, b);
  return out;
}

IoResult<void> sync_and_write_bitfield(PartialFileStorage& storage,
                                       const std::filesystem::path& bitfield_path) {
  // Content goes to disk before the bitfield that describes it. In the other order a crash could
  // leave a valid bitfield naming chunks whose bytes were never stored.
  if (auto w = flush_size_stamps(storage); !w) return w;
  for (int fd : {storage.data.get(), storage.outboard.get(), storage.sizes.get()}) {
    if (auto s = sync_fd(fd); !s) return s;
  }
  log::trace(kTarget, "writing bitfield " + storage.bitfield.debug_string() + " to " +
                          bitfield_path.string());
  // Leaves 32 bytes in front for the digest, which covers the payload only and is filled in once
  // the payload is known.
  std::vector<std::uint8_t> bytes(32);
  bytes.reserve(160);
  auto payload = bitfield_payload(storage.bitfield);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  auto digest = blake3::hash(payload);
  std::copy(digest.begin(), digest.end(), bytes.begin());
  // Truncating drops the tail of a longer earlier payload, which would otherwise be hashed along
  // with the new one on load. A write cut short by a crash fails the length or hash check there
  // and leads to a rebuild.
  int raw = ::open(bitfield_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(IoError::last_os_error());
  Fd file(raw);
  if (auto w = write_all_at(file.get(), bytes, 0); !w) return w;
  return sync_fd(file.get());
}

IoResult<PartialFileStorage> load_partial_entry(const Hash& hash, const StorePaths& paths,
                                                DeleteSet& delete_set) {
  auto storage = open_partial_files(hash, paths, delete_set);
  if (!storage) return storage;
  auto path = blob_file_path(paths.data_dir, hash, BlobFileKind::Bitfield);
  // Done after the other files opened, so a failed open leaves the stored bitfield unconsumed.
  auto bitfield = consume_bitfield_file(path);
  // Every failure, including a bitfield file that does not exist, falls through to the rebuild
  // instead of failing the load.
  if (bitfield) {
    storage->bitfield = std::move(*bitfield);
    return storage;
  }
  log::trace(kTarget, "failed to read bitfield for " + hash.to_hex() + " at " + path.string() +
                          ": " + bitfield.error().message());
  log::trace(kTarget, "reconstructing bitfield from outboard");
  // An unreadable sizes file is treated like one without a whole slot: the rebuild goes on with
  // size 0.
  std::uint64_t size = read_sizes_file(storage->sizes.get()).value_or(0);
  verified::FileReadAt data(storage->data.get());
  verified::FileReadAt outboard(storage->outboard.get());
  verified::Digest root;
  std::copy(hash.bytes.begin(), hash.bytes.end(), root.begin());
  auto ranges = verified::valid_ranges(data, outboard, root, size);
  log::info(kTarget, "reconstructed range is " + ranges.to_string());
  storage->bitfield = Bitfield::make(std::move(ranges), size);
  return storage;
}

IoResult<PlacedImport> partial_into_complete(PartialFileStorage storage,
                                             const FsStoreOptions& options) {
  const std::uint64_t size = storage.bitfield.size;
  const std::uint64_t groups = verified::group_count(size);
  // A binary tree over n groups has n - 1 parents, each with a 64-byte record: 5 groups need 256
  // bytes, a single group none.
  const std::uint64_t ob_len = (groups - 1) * 64;
  PlacedImport out{EntryState::partial(std::nullopt), {}};
  DataLocation data;
  if (size <= options.inline_limits.max_inline_data) {
    auto head = read_head(storage.data.get(), size);
    if (!head) return std::unexpected(head.error());
    // Built from *head before the move below empties it: the same bytes serve the open entry in
    // memory and the state recorded for it.
    out.storage.data.mem = blobs::Bytes(*head);
    out.storage.data.size = size;
    data = DataLocation::inline_bytes(std::move(*head));
  } else {
    // The open descriptor moves into the result, so the data file is neither copied nor reopened.
    out.storage.data.file = std::make_shared<Fd>(std::move(storage.data));
    out.storage.data.size = size;
    data = DataLocation::owned(size);
  }
  OutboardLocation outboard;
  if (ob_len > options.inline_limits.max_inline_outboard) {
    BytesOrFile ob;
    ob.file = std::make_shared<Fd>(std::move(storage.outboard));
    ob.size = ob_len;
    out.storage.outboard = std::move(ob);
    outboard = OutboardLocation::owned();
  } else if (groups < 2) {
    // A single group has no parents, so out.storage.outboard keeps its default value.
    outboard = OutboardLocation::not_needed();
  } else {
    // Reads exactly the records the final size calls for; anything beyond ob_len in the file is
    // left out.
    auto head = read_head(storage.outboard.get(), ob_len);
    if (!head) return std::unexpected(head.error());
    log::trace(kTarget, "read outboard from file: " + std::to_string(head->size()));
    BytesOrFile ob;
    ob.mem = blobs::Bytes(*head);
    ob.size = ob_len;
    out.storage.outboard = std::move(ob);
    outboard = OutboardLocation::inline_bytes(std::move(*head));
  }
  out.state = EntryState::complete(std::move(data), std::move(outboard));
  return out;
}

}  // namespace brennoak::blobs::fs
