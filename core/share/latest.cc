/*
 * Keeps the enciphered manifest of a vorle's last announced version on disk and serves it again
 * from there. The writer replaces the stored copy by a rename, so opening the final name gives a
 * whole old file or a whole new one. The reader hands out bytes only when they hash to what its
 * caller expects. Serving ties the two to the database: the row's record gives the hash, the hash
 * selects or rejects the file, and the deciphered, decoded result goes to the publisher with that
 * same record. Database, file and decoding work each run on the pool, one after the other.
 */
#include "core/share/latest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/blob/stream/stream.h"
#include "core/keys/keys.h"
#include "core/share/blocking.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"

namespace brennoak::core::share {
namespace {

constexpr const char* kTarget = "brennoak_core::share::latest";

ShareError io_error(const std::filesystem::path& path, int error) {
  return ShareError(share_error::Io{path, IoError::from_errno(error)});
}

// A write may take fewer bytes than asked: of 100 bytes with 60 taken, the next call starts at
// offset 60 and asks for 40. EINTR repeats the same range. An empty span succeeds without a write.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, ShareError> write_latest_manifest(const std::filesystem::path& cache_dir,
                                                      std::span<const std::uint8_t> blob) {
  const auto final_path = cache_dir / kLatestManifestName;
  const auto temp_path = cache_dir / kLatestManifestTempName;
  // O_TRUNC drops what an interrupted write left under the temporary name. O_NOFOLLOW makes the
  // open fail if that name is a symbolic link.
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_error(temp_path, errno));
  auto written = write_all(fd, blob);
  // Closed before either result is looked at, so no return leaks the descriptor. A write error is
  // reported ahead of a close error, and both end before the rename, leaving the previous file in
  // place.
  int close_error = ::close(fd) == 0 ? 0 : errno;
  if (!written) return std::unexpected(io_error(temp_path, written.error()));
  if (close_error != 0) return std::unexpected(io_error(temp_path, close_error));
  if (std::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(io_error(final_path, errno));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> read_latest_manifest(
    const std::filesystem::path& cache_dir, const blobs::Hash& expected) {
  const auto path = cache_dir / kLatestManifestName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  struct stat st{};
  // Measured on the open descriptor, so a rename over the path cannot swap the file between check
  // and read. S_ISREG is needed because a directory also opens read-only.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kMaxInMemoryBlob;
  if (ok) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      // The file may have grown since it was measured: the cap still holds.
      if (bytes.size() + static_cast<std::size_t>(n) > kMaxInMemoryBlob) {
        ok = false;
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // A file of another version, or a damaged one, fails here and counts as no file.
  if (blake3::hash(bytes) != expected.bytes) return std::nullopt;
  return bytes;
}

std::expected<OpenedManifestBlob, ShareError> open_manifest_blob(
    std::vector<std::uint8_t> blob, std::shared_ptr<const Cipher> cipher) {
  std::vector<std::uint8_t> plaintext;
  if (auto r = read_blob_plaintext(*cipher, blob, plaintext); !r) {
    return std::unexpected(ShareError(r.error()));
  }
  auto manifest = decode_manifest(plaintext);
  if (!manifest) return std::unexpected(ShareError(manifest.error()));
  // The blob is moved only now, after deciphering has finished reading it.
  return OpenedManifestBlob{std::make_shared<const std::vector<std::uint8_t>>(std::move(blob)),
                            std::make_shared<const Manifest>(std::move(*manifest))};
}

// A vorle that is owned but has no stored record gives an empty mark, not an error; only a missing
// row is NotOwned.
std::expected<LatestMark, ShareError> latest_version_mark(store::StateStore& store,
                                                          const VorleId& id) {
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(ShareError(row.error()));
  if (!*row) return std::unexpected(ShareError(share_error::NotOwned{}));
  LatestMark mark;
  if (const auto& rec = (*row)->latest_record) {
    mark.latest = store::VersionRef{rec->record.seq, rec->record.manifest_hash};
  }
  return mark;
}

runtime::Task<std::expected<ServedAgain, ShareError>> serve_latest_version(
    runtime::BlockingPool& pool, std::shared_ptr<store::StateStore> store, VorleId id,
    std::array<std::uint8_t, 32> vorle_key, PublishTarget& publisher) {
  auto read_row = [store, id] { return store->owned_vorle(id); };
  auto row = co_await blocking(pool, std::move(read_row));
  if (!row) co_return std::unexpected(ShareError(row.error()));
  if (!*row) co_return std::unexpected(ShareError(share_error::NotOwned{}));
  if (!(*row)->latest_record) co_return ServedAgain::NothingToServe;
  // Copied once, so the hash looked up, the record published and the seq logged belong to the same
  // version.
  const SignedManifestRecord record = *(*row)->latest_record;

  auto read_file = [dir = publisher.cache_dir(), hash = record.record.manifest_hash] {
    return read_latest_manifest(dir, hash);
  };
  auto bytes = co_await blocking(pool, std::move(read_file));
  if (!bytes) co_return ServedAgain::NothingToServe;

  auto cipher = derive_blob_keys((*row)->cipher, vorle_key);
  auto open = [b = std::move(*bytes), cipher]() mutable {
    return open_manifest_blob(std::move(b), cipher);
  };
  auto opened = co_await blocking(pool, std::move(open));
  if (!opened) co_return std::unexpected(opened.error());

  // Arguments are built before the co_await: GCC 12 frees temporaries inside one twice.
  BlobBytes blob = opened->blob;
  // Copied, not moved: the log line below still reads opened->manifest.
  std::shared_ptr<const Manifest> manifest = opened->manifest;
  auto handed =
      co_await publisher.publish_served_version(std::move(blob), std::move(manifest), record);
  if (!handed) co_return std::unexpected(ShareError(handed.error()));
  log::info(kTarget, "serving the latest version again",
            {{"seq", std::to_string(record.record.seq)},
             {"partial", opened->manifest->partial ? "true" : "false"}});
  co_return ServedAgain::Served;
}

}  // namespace brennoak::core::share
