/*
 * Answers from the served version whether a blob can be sent, how long it is and where its file
 * lies, and takes out blobs that no longer fit. Lookups copy what they need under the version's
 * lock, so file checks run without it. The version may therefore be replaced in between, and
 * withdrawal looks the hash up afresh before it removes anything.
 */
#include "core/transport/peer/made_store_served.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/manifest/catalogue/catalogue.h"
#include "core/transport/peer/made_store.h"
#include "platform/verified/verified.h"

namespace brennoak::core::transport {

std::optional<std::uint64_t> made_blob_size(const Cipher& cipher, std::uint64_t plaintext_size) {
  return blob_size(cipher, plaintext_size);
}

std::expected<ServedFile, IoError> served_lookup(const MadeStoreState& state, const Hash& hash) {
  std::lock_guard lock(state.served->mutex);
  const auto& v = state.served->version;
  if (!v) return std::unexpected(IoError::custom(IoKind::NotFound, "no version is served yet"));
  auto it = v->ready.find(hash);
  // The index is checked against the file list, as the ready map and the list are separate members
  // of the version.
  if (it == v->ready.end() || !v->files || it->second.file_index >= v->files->entries.size())
    return std::unexpected(IoError::custom(IoKind::NotFound, "this blob is not in the version served"));
  const auto& entry = v->files->entries[it->second.file_index];
  return ServedFile{path_text_under_root(v->roots, entry.path), entry.path, it->second.plaintext_hash,
                    entry.size, it->second.state};
}

std::shared_ptr<const Cipher> current_blob_cipher(const MadeStoreState& state) {
  std::lock_guard lock(state.cipher->mutex);
  return state.cipher->cipher;
}

std::optional<std::uint64_t> served_blob_size(const MadeStoreState& state, const Hash& hash) {
  std::optional<std::uint64_t> size;
  {
    // This lock ends before the cipher's is taken, so the two are never held together here.
    std::lock_guard lock(state.served->mutex);
    const auto& v = state.served->version;
    if (!v || !v->files) return std::nullopt;
    auto it = v->ready.find(hash);
    if (it == v->ready.end() || it->second.file_index >= v->files->entries.size()) return std::nullopt;
    size = v->files->entries[it->second.file_index].size;
  }
  auto cipher = current_blob_cipher(state);
  if (!cipher) return std::nullopt;
  return made_blob_size(*cipher, *size);
}

// On success the caller owns the descriptor and must close it; the failure paths after opening
// close it themselves.
std::expected<int, IoError> open_outboard_file(const std::filesystem::path& outboards,
                                               const Hash& hash, std::uint64_t blob_size) {
  auto path = outboard_path(outboards, hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is read before close(), which may overwrite errno.
    auto e = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (static_cast<std::uint64_t>(st.st_size) != verified::outboard_size(blob_size)) {
    ::close(fd);
    return std::unexpected(IoError::custom(IoKind::InvalidData, "the outboard is not of its blob's length"));
  }
  return fd;
}

void served_withdraw(const MadeStoreState& state, const Hash& hash, const ServedFile& file,
                     bool changed) {
  std::lock_guard lock(state.served->mutex);
  auto& v = state.served->version;
  if (!v || !v->files) return;
  auto it = v->ready.find(hash);
  if (it == v->ready.end() || it->second.file_index >= v->files->entries.size()) return;
  // A newer version may list this hash under another path; that entry was not the one checked, so
  // it stays.
  if (v->files->entries[it->second.file_index].path != file.listed_path) return;
  v->ready.erase(it);
  // Reached only when an entry was erased, so withdrawing the same hash twice tells the keeper
  // once.
  state.withdraw(hash, changed);
}

bool probe_served_blob(const MadeStoreState& state, const Hash& hash) {
  state.probe_limit->acquire_blocking();
  // LimitSlot only gives back, so the slot is acquired first; from here on every return releases
  // it.
  LimitSlot slot(state.probe_limit);
  auto file = served_lookup(state, hash);
  if (!file) return false;
  struct stat st {};
  if (::stat(file->full_path.c_str(), &st) != 0) {
    served_withdraw(state, hash, *file, false);
    return false;
  }
  // Another length means the content changed, hence `true`; a file that cannot be examined, or a
  // missing outboard, is withdrawn with `false`.
  if (static_cast<std::uint64_t>(st.st_size) != file->size) {
    served_withdraw(state, hash, *file, true);
    return false;
  }
  auto cipher = current_blob_cipher(state);
  auto size = cipher ? made_blob_size(*cipher, file->size) : std::nullopt;
  if (!size) {
    served_withdraw(state, hash, *file, false);
    return false;
  }
  // Blobs of at most one group have no outboard to check: a plaintext of 16347 bytes makes a blob
  // of 16384 and no outboard, one of 16348 makes 16385 and an outboard of 64 bytes.
  if (*size > verified::kGroupLen) {
    auto fd = open_outboard_file(state.outboards, hash, *size);
    if (!fd) {
      served_withdraw(state, hash, *file, false);
      return false;
    }
    ::close(*fd);
  }
  return true;
}

}  // namespace brennoak::core::transport
