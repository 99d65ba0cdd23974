#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/blob/stream/stream.h"
#include "core/manifest/catalogue/catalogue.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"

namespace brennoak::core {

namespace fs = std::filesystem;
using detail::HashFailure;

namespace {

constexpr std::size_t kGroup = blake3::kChunkGroupLen;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::uint64_t sat_mul_add(std::uint64_t secs, std::uint64_t ns) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (secs > max / 1'000'000'000) return max;
  std::uint64_t v = secs * 1'000'000'000;
  return v > max - ns ? max : v + ns;
}

// The file read from its start, under a turn (never past the size it had when opened) or not.
class FileSource {
 public:
  FileSource(int fd, std::uint64_t size_at_open, disk::HeldTurn* turn) : fd_(fd), turn_(turn) {
    reader_.limit = size_at_open;
    reader_.turn = turn;
    reader_.fd = fd;
  }
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) {
    if (turn_ != nullptr) {
      if (reader_.position >= open_size()) return 0;
      auto left = open_size() - reader_.position;
      if (buf.size() > left) buf = buf.first(static_cast<std::size_t>(left));
      return disk::read_in_turn(reader_, buf);
    }
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(pos_));
    if (n < 0) return std::unexpected(IoError::last_os_error());
    pos_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  // Back to the start for the second reading, which counts only as read time and bytes.
  void rewind() {
    pos_ = 0;
    reader_.position = 0;
    reader_.uncounted = true;
  }

 private:
  std::uint64_t open_size() const { return limit_at_open_; }
  int fd_;
  disk::HeldTurn* turn_;
  disk::TurnReader reader_;
  std::uint64_t pos_ = 0;

 public:
  std::uint64_t limit_at_open_ = 0;
};

using Failure = std::pair<ManifestError, HashFailure>;

Failure io_failure(const fs::path& file, const IoError& e, bool source) {
  HashFailure kind = (source && e.kind() == IoKind::NotFound) ? HashFailure::SourceGone : HashFailure::Other;
  if (auto* blob = carried_blob_error(e)) {
    return {ManifestError::blob_error(file, blob->message()),
            blob->is<blob_error::PlaintextChanged>() ? HashFailure::PlaintextChanged : HashFailure::Other};
  }
  return {ManifestError::io_error(file, io_error_code(e)), kind};
}

Failure changed(const fs::path& file) {
  return {ManifestError::blob_error(file, BlobError(blob_error::PlaintextChanged{}).message()),
          HashFailure::PlaintextChanged};
}

// Reads exactly buf.size() bytes of the stream; false when it ended first.
std::expected<bool, IoError> read_exact(EncipheringReader& stream, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = stream.read(buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    done += *n;
  }
  return true;
}

// The temporary outboard: created new, locked while it is written so that a cleanup leaves it.
struct TempOutboard {
  fs::path path;
  int fd = -1;
  ~TempOutboard() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  }
};

std::expected<void, std::error_code> create_temp_outboard(const fs::path& folder, TempOutboard& t) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint8_t random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return std::unexpected(last_error());
    fs::path p = folder / ("." + encoding::to_hex(random) + ".obao.partial");
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    if (::flock(fd, LOCK_EX) != 0) {
      auto e = last_error();
      ::close(fd);
      ::unlink(p.c_str());
      return std::unexpected(e);
    }
    // A cleanup may have removed the name between the create and the lock: start again then.
    struct stat by_fd{}, by_name{};
    if (::fstat(fd, &by_fd) == 0 && ::stat(p.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
        by_fd.st_dev == by_name.st_dev) {
      t.path = p;
      t.fd = fd;
      return {};
    }
    ::close(fd);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

struct TreeWriter {
  EncipheringReader& stream;
  int fd;
  std::uint64_t blob_size;
  std::uint64_t next_preorder = 0;
  std::vector<std::uint8_t> group = std::vector<std::uint8_t>(kGroup);

  // The subtree of n chunk groups starting at group `first`.
  std::expected<blake3::ChainingValue, std::variant<IoError, bool>> node(std::uint64_t first, std::uint64_t n,
                                                                         bool is_root) {
    if (n == 1) {
      std::uint64_t start = first * kGroup;
      auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kGroup, blob_size - start));
      auto got = read_exact(stream, std::span<std::uint8_t>(group.data(), len));
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(false);  // the stream ended early
      return blake3::chunk_group_cv(std::span<const std::uint8_t>(group.data(), len),
                                    first * blake3::kChunkGroupChunks, is_root);
    }
    std::uint64_t position = next_preorder++;
    std::uint64_t left_n = blake3::left_leaves(n);
    auto left = node(first, left_n, false);
    if (!left) return left;
    auto right = node(first + left_n, n - left_n, false);
    if (!right) return right;
    std::uint8_t pair[64];
    std::memcpy(pair, left->data(), 32);
    std::memcpy(pair + 32, right->data(), 32);
    std::size_t done = 0;
    while (done < 64) {
      ssize_t w = ::pwrite(fd, pair + done, 64 - done, static_cast<off_t>(position * 64 + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
      }
      done += static_cast<std::size_t>(w);
    }
    return blake3::parent_cv(*left, *right, is_root);
  }
};

}  // namespace

FileState file_state(const struct stat& st) {
  FileState s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    s.mtime_ns = sat_mul_add(static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  std::uint64_t csecs = st.st_ctim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_ctim.tv_sec) : 0;
  s.ctime_ns = sat_mul_add(csecs, st.st_ctim.tv_nsec > 0 ? static_cast<std::uint64_t>(st.st_ctim.tv_nsec) : 0);
  return s;
}

fs::path outboard_path(const fs::path& folder, const blobs::Hash& hash) {
  return folder / (hash.to_hex() + ".obao");
}

bool files_identical(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    auto na = fa.gcount();
    if (fa.bad()) return false;
    if (na == 0) {
      fb.read(bb.data(), 1);
      return fb.gcount() == 0 && !fb.bad();
    }
    fb.read(bb.data(), na);
    if (fb.gcount() != na || fb.bad()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

namespace detail {

std::expected<HashedFile, Failure> hash_open_file(const std::string& path, const fs::path& file, int fd,
                                                  std::shared_ptr<const Cipher> cipher, disk::HeldTurn* turn,
                                                  const std::optional<fs::path>& outboards) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Failure{ManifestError::io_error(file, last_error()), HashFailure::Other});
  FileSource source(fd, static_cast<std::uint64_t>(st.st_size), turn);
  source.limit_at_open_ = static_cast<std::uint64_t>(st.st_size);

  // First reading: the plaintext hash.
  blake3::Hasher hasher;
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t n_bytes = 0;
  for (;;) {
    auto n = source.read(buf);
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(io_failure(file, n.error(), true));
    }
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), *n));
    n_bytes += *n;
  }
  blobs::Hash plaintext_hash{hasher.finalize()};

  // Second reading: the blob it makes, hashed as it streams.
  source.rewind();
  auto expected_size = blob_size(*cipher, n_bytes);
  if (!expected_size) return std::unexpected(Failure{ManifestError::blob_error(file, BlobError(blob_error::TooManyChunks{}).message()), HashFailure::Other});
  auto made = EncipheringReader::make(
      [&source](std::span<std::uint8_t> b) { return source.read(b); }, cipher, plaintext_hash);
  if (!made) return std::unexpected(io_failure(file, made.error(), true));
  EncipheringReader& stream = *made;
  blobs::Hash blob_hash;
  const std::uint64_t b = *expected_size;
  if (!outboards || b <= kGroup) {
    blake3::Hasher blob_hasher;
    std::uint8_t piece[8192];
    std::uint64_t total = 0;
    for (;;) {
      auto n = stream.read(piece);
      if (!n) return std::unexpected(io_failure(file, n.error(), true));
      if (*n == 0) break;
      blob_hasher.update(std::span<const std::uint8_t>(piece, *n));
      total += *n;
    }
    if (total != b) return std::unexpected(changed(file));
    blob_hash = blobs::Hash{blob_hasher.finalize()};
  } else {
    std::error_code ec;
    fs::create_directories(*outboards, ec);
    if (ec) return std::unexpected(Failure{ManifestError::io_error(file, ec), HashFailure::Other});
    TempOutboard temp;
    if (auto made_temp = create_temp_outboard(*outboards, temp); !made_temp) {
      return std::unexpected(Failure{ManifestError::io_error(file, made_temp.error()), HashFailure::Other});
    }
    std::uint64_t groups = (b + kGroup - 1) / kGroup;
    TreeWriter tree{stream, temp.fd, b};
    auto root = tree.node(0, groups, true);
    if (!root) {
      if (auto* io = std::get_if<IoError>(&root.error())) {
        // A write error of the outboard is never the source's absence.
        bool from_source = io->os_error() == 0 || carried_blob_error(*io) != nullptr;
        return std::unexpected(io_failure(file, *io, from_source && io->kind() != IoKind::NotFound));
      }
      return std::unexpected(changed(file));
    }
    std::uint8_t extra = 0;
    auto more = stream.read(std::span<std::uint8_t>(&extra, 1));
    if (!more) return std::unexpected(io_failure(file, more.error(), true));
    if (*more != 0) return std::unexpected(changed(file));
    blob_hash = blobs::Hash{*root};
    auto final_path = outboard_path(*outboards, blob_hash);
    struct stat existing{};
    std::uint64_t outboard_len = (groups - 1) * 64;
    if (::stat(final_path.c_str(), &existing) == 0 &&
        static_cast<std::uint64_t>(existing.st_size) == outboard_len && files_identical(final_path, temp.path)) {
      // An identical outboard is already in place: keep it untouched (the temporary goes).
    } else if (::rename(temp.path.c_str(), final_path.c_str()) != 0) {
      return std::unexpected(Failure{ManifestError::io_error(file, last_error()), HashFailure::Other});
    } else {
      temp.path = final_path;  // renamed: closing must not remove it
      ::close(temp.fd);
      temp.fd = -1;
    }
  }
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
    return std::unexpected(Failure{ManifestError::io_error(file, io_error_code(IoError::custom(IoKind::InvalidData, "invalid timestamp"))), HashFailure::Other});
  }
  std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  return HashedFile{ManifestEntry{path, n_bytes, mtime, blob_hash}, plaintext_hash};
}

}  // namespace detail

std::expected<HashedFile, ManifestError> hash_file(const std::string& path, const fs::path& file,
                                                   std::shared_ptr<const Cipher> cipher, disk::HeldTurn* turn,
                                                   const std::optional<fs::path>& outboards) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ManifestError::io_error(file, last_error()));
  auto r = detail::hash_open_file(path, file, fd, std::move(cipher), turn, outboards);
  ::close(fd);
  if (!r) return std::unexpected(r.error().first);
  return *r;
}

std::expected<void, std::error_code> remove_stale_outboards(const fs::path& folder,
                                                            const std::set<blobs::Hash>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ec);
  }
  std::optional<std::error_code> first_failure;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      if (!first_failure) first_failure = ec;
      break;
    }
    std::string name = it->path().filename().native();
    if (is_valid_utf8(name) && name.size() == 64 + 5 && name.ends_with(".obao")) {
      auto hash = blobs::Hash::from_hex(std::string_view(name).substr(0, 64));
      bool lower = std::none_of(name.begin(), name.begin() + 64, [](char c) { return c >= 'A' && c <= 'F'; });
      if (hash && lower && keep.contains(*hash)) continue;
    }
    if (name.ends_with(".obao.partial")) {
      // Its writer holds a lock on it while it writes: leave that one alone.
      int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (busy) {
          ::close(fd);
          continue;
        }
        int r = ::unlink(it->path().c_str());
        auto e = last_error();
        ::close(fd);
        if (r != 0 && e != std::errc::no_such_file_or_directory && !first_failure) first_failure = e;
        continue;
      }
    }
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT && !first_failure) first_failure = last_error();
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

}  // namespace brennoak::core
