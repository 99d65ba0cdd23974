/*
 * Compares a version's entries with the store's rows and the disk to find which files can be
 * served without being read again. Rows are first matched to entries by path and blob hash. A file
 * is then ready if it has a plaintext hash, an outboard of the expected length where one is
 * needed, and unchanged size and mtime. The results keep the order of the entries.
 */
#include "core/share/files_keeper/version_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/manifest/catalogue/catalogue.h"

namespace brennoak::core::share {

// Counts 16,384-byte groups of the encrypted blob, rounded up, with 64 bytes for each group after
// the first. A blob of 40,000 bytes has 3 groups and so 128 bytes; one of up to 16,384 bytes needs
// no outboard and gives 0.
std::uint64_t outboard_length(const Cipher& cipher, std::uint64_t size) {
  const auto chunks = blob_chunk_count(size);
  const std::uint64_t blob = size + 2 + cipher.nonce_prefix_len() + chunks * cipher.tag_len();
  const std::uint64_t groups = (blob + 16'383) / 16'384;
  return groups < 2 ? 0 : (groups - 1) * 64;
}

// files must not be null, as it is dereferenced unchecked.
std::expected<ReadyVersion, ShareError> read_version_files(
    store::StateStore& store, const VorleId& id, const std::filesystem::path& outboards,
    const Cipher& cipher, VersionFiles files, const VersionIdentity& identity) {
  auto roots = vorle_roots(store, id);
  if (!roots) return std::unexpected(ShareError(roots.error()));
  const auto& entries = *files;
  struct Slot {
    bool filled = false;
    std::optional<blobs::Hash> plaintext_hash;
    std::uint64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  };
  std::vector<Slot> slots(entries.size());
  auto visited = store.visit_owned_files(id, [&](const store::OwnedFile& row) {
    // The binary search relies on entries sorted by path; in another order rows would be missed
    // and their files made again.
    auto it = std::lower_bound(entries.begin(), entries.end(), row.path,
                               [](const ManifestEntry& e, const std::string& p) { return e.path < p; });
    // A row with another blob hash describes other content, so its entry stays unrecorded.
    if (it == entries.end() || it->path != row.path || it->blob_hash != row.blob_hash) return false;
    auto& slot = slots[static_cast<std::size_t>(it - entries.begin())];
    slot = Slot{true, row.plaintext_hash, row.size, row.mtime_ns, row.ctime_ns};
    return false;
  });
  if (!visited) return std::unexpected(ShareError(visited.error()));

  ReadyVersion out;
  out.roots = std::move(*roots);
  out.identity = identity;
  out.recorded.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Slot& slot = slots[i];
    RecordedState state;
    if (slot.filled) {
      state = RecordedState{true, slot.size, slot.mtime_ns, slot.ctime_ns, false};
      if (slot.plaintext_hash) {
        const auto want = outboard_length(cipher, entries[i].size);
        if (want == 0) {
          state.ready = true;
        } else {
          struct stat st{};
          const auto path = outboard_path(outboards, entries[i].blob_hash);
          // The exact length is required, so an outboard cut short does not count.
          state.ready = ::stat(path.c_str(), &st) == 0 &&
                        static_cast<std::uint64_t>(st.st_size) == want;
        }
        // A made blob is checked against the file as found here: a file changed since its
        // row was written is not ready, and the keeper makes it anew.
        ReadyFileState found;
        if (state.ready) {
          struct stat st{};
          const auto file = path_under_root(out.roots, entries[i].path);
          state.ready = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
          if (state.ready) {
            const FileState fs = file_state(st);
            found = ReadyFileState{fs.size, fs.mtime_ns, static_cast<std::uint64_t>(st.st_ino)};
            // ctime is not compared, so a change of permissions alone leaves the file ready.
            state.ready = fs.size == slot.size && fs.mtime_ns == slot.mtime_ns;
          }
        }
        if (state.ready) {
          // The first ready copy in entry order stands for the blob; later duplicates leave it in
          // place.
          out.ready.try_emplace(entries[i].blob_hash, ReadyFile{*slot.plaintext_hash,
                                                                static_cast<std::uint32_t>(i),
                                                                found});
        }
      }
    }
    // Pushed for unrecorded entries too, because set_version pairs states and files by index.
    out.recorded.push_back(state);
  }
  out.files = std::move(files);
  return out;
}

}  // namespace brennoak::core::share
