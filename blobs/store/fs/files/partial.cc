#include "blobs/store/fs/files/partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blobs/util/varint.h"
#include "platform/blake3/blake3.h"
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
  while (::ftruncate(file.get(), 0) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  if (auto s = sync_fd(file.get()); !s) return std::unexpected(s.error());
  if (bytes.empty()) return std::unexpected(invalid("File marked dirty"));
  if (bytes.size() < 32) return std::unexpected(invalid("File too short"));
  std::span<const std::uint8_t> payload(bytes.data() + 32, bytes.size() - 32);
  auto digest = blake3::hash(payload);
  if (!std::equal(digest.begin(), digest.end(), bytes.begin())) {
    return std::unexpected(invalid("Hash mismatch"));
  }
  std::size_t pos = 0;
  auto count = get_varint(payload, pos);
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 0; count && i < *count && pos < payload.size(); ++i) {
    auto v = get_varint(payload, pos);
    if (!v) break;
    values.push_back(*v);
  }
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
  if (auto r = read_exact_at(fd, b, len / 8 * 8 - 8); !r) return std::unexpected(r.error());
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

IoResult<void> write_verified_items(PartialFileStorage& storage,
                                    const std::vector<verified::StreamItem>& items,
                                    std::uint64_t size) {
  std::array<std::uint8_t, 8> slot{};
  for (int i = 0; i < 8; ++i)
    slot[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<verified::LeafItem>(&item)) {
      if (leaf->offset % verified::kGroupLen != 0 || leaf->data.size() > verified::kGroupLen) {
        return std::unexpected(
            IoError::custom(IoKind::InvalidInput, "leaf not aligned to a chunk group"));
      }
      log::trace(kTarget, "write_batch",
                 {log::field("o", leaf->offset), log::field("l", leaf->data.size())});
      if (auto w = write_all_at(storage.data.get(), leaf->data, leaf->offset); !w) return w;
      if (auto w =
              write_all_at(storage.sizes.get(), slot, 8 * (leaf->offset / verified::kGroupLen));
          !w) {
        return w;
      }
    } else if (const auto* parent = std::get_if<verified::ParentItem>(&item)) {
      auto index = verified::pre_order_index(parent->node, size);
      if (!index) continue;
      std::array<std::uint8_t, 64> record{};
      std::copy(parent->left.begin(), parent->left.end(), record.begin());
      std::copy(parent->right.begin(), parent->right.end(), record.begin() + 32);
      if (auto w = write_all_at(storage.outboard.get(), record, *index * 64); !w) return w;
    }
  }
  return {};
}

IoResult<void> write_batch_items(PartialFileStorage& storage,
                                 std::span<const api::BaoContentItem> items, std::uint64_t size) {
  std::array<std::uint8_t, 8> slot{};
  for (int i = 0; i < 8; ++i)
    slot[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<api::BaoLeaf>(&item)) {
      if (leaf->offset % verified::kChunkLen != 0 || leaf->data.size() > verified::kGroupLen ||
          leaf->data.size() > UINT64_MAX - leaf->offset) {
        return std::unexpected(
            IoError::custom(IoKind::InvalidInput, "leaf not aligned to a chunk"));
      }
      if (log::enabled(log::Level::Trace, kTarget)) {
        log::trace(kTarget, "write_batch f=" + std::to_string(storage.data.get()) +
                                " o=" + std::to_string(leaf->offset) +
                                " l=" + std::to_string(leaf->data.size()));
      }
      if (auto w = write_all_at(storage.data.get(), leaf->data.span(), leaf->offset); !w) return w;
      if (auto w =
              write_all_at(storage.sizes.get(), slot, 8 * (leaf->offset / verified::kGroupLen));
          !w) {
        return w;
      }
    } else {
      const auto& parent = std::get<api::BaoParent>(item);
      if ((parent.node & 0xF) != 0xF) continue;  // inside one chunk group
      auto index = verified::pre_order_index(verified::TreeNode{(parent.node - 7) / 8}, size);
      if (!index) continue;
      std::array<std::uint8_t, 64> record{};
      std::copy(parent.left.begin(), parent.left.end(), record.begin());
      std::copy(parent.right.begin(), parent.right.end(), record.begin() + 32);
      if (auto w = write_all_at(storage.outboard.get(), record, *index * 64); !w) return w;
    }
  }
  return {};
}

std::vector<std::uint8_t> bitfield_payload(const Bitfield& bitfield) {
  auto boundaries = bitfield.ranges.boundaries();
  std::vector<std::uint8_t> out;
  put_varint(out, boundaries.size() + 1);
  put_varint(out, bitfield.size);
  for (auto b : boundaries) put_varint(out, b);
  return out;
}

IoResult<void> sync_and_write_bitfield(const PartialFileStorage& storage,
                                       const std::filesystem::path& bitfield_path) {
  for (int fd : {storage.data.get(), storage.outboard.get(), storage.sizes.get()}) {
    if (auto s = sync_fd(fd); !s) return s;
  }
  log::trace(kTarget, "writing bitfield " + storage.bitfield.debug_string() + " to " +
                          bitfield_path.string());
  std::vector<std::uint8_t> bytes(32);
  bytes.reserve(160);
  auto payload = bitfield_payload(storage.bitfield);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  auto digest = blake3::hash(payload);
  std::copy(digest.begin(), digest.end(), bytes.begin());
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
  auto bitfield = consume_bitfield_file(path);
  if (bitfield) {
    storage->bitfield = std::move(*bitfield);
    return storage;
  }
  log::trace(kTarget, "failed to read bitfield for " + hash.to_hex() + " at " + path.string() +
                          ": " + bitfield.error().message());
  log::trace(kTarget, "reconstructing bitfield from outboard");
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
  const std::uint64_t ob_len = (groups - 1) * 64;
  PlacedImport out{EntryState::partial(std::nullopt), {}};
  DataLocation data;
  if (size <= options.inline_limits.max_inline_data) {
    auto head = read_head(storage.data.get(), size);
    if (!head) return std::unexpected(head.error());
    out.storage.data.mem = blobs::Bytes(*head);
    out.storage.data.size = size;
    data = DataLocation::inline_bytes(std::move(*head));
  } else {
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
    outboard = OutboardLocation::not_needed();
  } else {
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
