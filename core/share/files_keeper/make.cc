/*
 * Turns one job into an outcome: the first path is opened and hashed under a disk turn, and the
 * blob hash found decides between Made and Changed. What could not be read becomes Failed with its
 * message. The job's other paths are checked by metadata and get rows without being read.
 */
#include "core/share/files_keeper/make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/folders/folders.h"
#include "core/manifest/catalogue/catalogue.h"

namespace brennoak::core::share {

// The returned check shares ownership of the flag, so it stays valid for as long as a disk wait
// holds it.
disk::StopCheck keeper_stop_check(std::shared_ptr<std::atomic<bool>> stop) {
  return [stop]() -> std::optional<IoError> {
    if (stop->load()) return IoError::custom(IoKind::Other, "sharing stopped");
    return std::nullopt;
  };
}

MakeOutcome make_file_ready(const MakeContext& ctx, const MakeJob& job, const VorleRoots& roots,
                            bool urgent) {
  MakeOutcome out{make_outcome::Failed{}, job.hash, job.file_index};
  const std::string& first = job.paths.at(0);
  const auto file = path_under_root(roots, first);
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    out.value = make_outcome::Failed{IoError::last_os_error().message()};
    return out;
  }
  // Taken before the file is opened and later stored in its row, so a change made during the read
  // leaves a row that no longer matches the file.
  const FileState state = file_state(st);
  // The file itself, never a link put in its place.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    out.value = make_outcome::Failed{IoError::last_os_error().message()};
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Describes the file behind the descriptor, whatever the path names by now; its size, mtime and
  // inode go into the made state.
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) {
    out.value = make_outcome::Failed{IoError::last_os_error().message()};
    return out;
  }
  const FileState opened_state = file_state(opened);

  disk::ScanTurns scan(ctx.disk_turns, keeper_stop_check(ctx.stop), urgent ? 1 : 0);
  disk::HeldTurn& turn =
      disk::enter_disk(scan, disk::DiskKey::device(static_cast<std::uint64_t>(st.st_dev)));
  auto hashed =
      detail::hash_open_file(first, file, fd, ctx.cipher, &turn, std::optional(ctx.outboards));
  // The turn is given back before the result is examined, so failures release the disk too.
  disk::release_disk_turns(scan);
  if (!hashed) {
    if (hashed.error().second == detail::HashFailure::PlaintextChanged) {
      out.value = make_outcome::Changed{};
    } else {
      out.value = make_outcome::Failed{hashed.error().first.message()};
    }
    return out;
  }
  // The read itself succeeded, but the content is no longer what the version lists under this
  // hash.
  if (hashed->entry.blob_hash != job.hash) {
    out.value = make_outcome::Changed{};
    return out;
  }
  make_outcome::Made made;
  made.state = ReadyFileState{opened_state.size, opened_state.mtime_ns,
                              static_cast<std::uint64_t>(opened.st_ino)};
  made.rows.push_back(store::OwnedFile{first, state.size, state.mtime_ns, state.ctime_ns,
                                       job.hash, hashed->plaintext_hash});
  // Index 0 is the file just read, so the loop starts at 1; the minimum keeps both lists in range.
  const std::size_t n = std::min(job.paths.size(), job.recorded.size());
  for (std::size_t i = 1; i < n; ++i) {
    const auto& rec = job.recorded[i];
    if (!rec.recorded) continue;
    struct stat other{};
    if (::stat(path_under_root(roots, job.paths[i]).c_str(), &other) != 0) continue;
    const FileState s = file_state(other);
    // Size, mtime and ctime all equal to the record mean the duplicate still has the recorded
    // content, so it shares the plaintext hash. One that differs gets no row and does not fail the
    // job.
    if (s.size == rec.size && s.mtime_ns == rec.mtime_ns && s.ctime_ns == rec.ctime_ns) {
      made.rows.push_back(store::OwnedFile{job.paths[i], rec.size, rec.mtime_ns, rec.ctime_ns,
                                           job.hash, hashed->plaintext_hash});
    }
  }
  out.value = std::move(made);
  return out;
}

}  // namespace brennoak::core::share
