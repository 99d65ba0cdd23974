#include "core/blob/made/made.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace brennoak::core {
namespace {

struct FileChanged final : IoPayload {
  std::string message() const override { return "the file changed since it was made ready"; }
};

IoError past_end() { return IoError::custom(IoKind::UnexpectedEof, "past the end of the blob"); }

}  // namespace

IoError file_changed_error() {
  return IoError::carrying(IoKind::Other, std::make_shared<FileChanged>());
}

bool is_file_changed(const IoError& error) {
  return dynamic_cast<const FileChanged*>(error.payload()) != nullptr;
}

std::expected<ReadyFileState, IoError> ready_state_of_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  std::uint64_t mtime_ns = 0;
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (secs > max / 1'000'000'000) {
      mtime_ns = max;
    } else {
      mtime_ns = secs * 1'000'000'000;
      auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
      mtime_ns = mtime_ns > max - ns ? max : mtime_ns + ns;
    }
  }
  return ReadyFileState{static_cast<std::uint64_t>(st.st_size), mtime_ns,
                        static_cast<std::uint64_t>(st.st_ino)};
}

MadeBlob::~MadeBlob() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t MadeBlob::seals() const {
  std::lock_guard lock(mutex_);
  return seals_;
}

std::expected<std::shared_ptr<MadeBlob>, IoError> open_blob_file(const std::filesystem::path& path,
                                                                 std::shared_ptr<const Cipher> cipher,
                                                                 const blobs::Hash& plaintext_hash,
                                                                 const ReadyFileState& ready) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::shared_ptr<MadeBlob> blob(new MadeBlob());
  blob->fd_ = fd;
  auto now = ready_state_of_fd(fd);
  if (!now) return std::unexpected(now.error());
  if (*now != ready) return std::unexpected(file_changed_error());
  blob->header_ = cipher->header_for(plaintext_hash);
  blob->header_bytes_ = blob->header_.encode();
  blob->plaintext_size_ = ready.size;
  blob->chunks_ = blob_chunk_count(ready.size);
  auto size = blob_size(*cipher, ready.size);
  if (!size) return std::unexpected(blob_error_to_io(blob_error::TooManyChunks{}));
  blob->blob_size_ = *size;
  blob->cipher_ = std::move(cipher);
  blob->ready_ = ready;
  return blob;
}

std::expected<std::span<const std::uint8_t>, IoError> MadeBlob::chunk(std::uint64_t i) {
  if (cached_index_ == i) return std::span<const std::uint8_t>(sealed_);
  if (i > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::custom(IoKind::Other, "chunk index beyond 32 bits"));
  }
  std::uint64_t offset = i * kBlobChunkLen;
  std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlobChunkLen, plaintext_size_ - offset));
  plain_.resize(len);
  auto& plain = plain_;
  auto read_all = [&]() -> std::expected<std::size_t, IoError> {
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::pread(fd_, plain.data() + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
      }
      if (n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
  if (len > 0) {
    std::expected<std::size_t, IoError> got;
    if (hook_) {
      bool first = !first_read_done_;
      first_read_done_ = true;
      got = hook_->read_in_turn(first, read_all);
    } else {
      got = read_all();
    }
    if (!got) return std::unexpected(got.error());
  }
  // Checked after the read, so a change before or during it is seen before anything is sealed.
  auto now = ready_state_of_fd(fd_);
  if (!now) return std::unexpected(now.error());
  if (*now != ready_) return std::unexpected(file_changed_error());
  cached_index_.reset();
  sealed_.resize(len + cipher_->tag_len());
  auto sealed = cipher_->seal_chunk_into(header_, static_cast<std::uint32_t>(i), i + 1 == chunks_,
                                         plain, sealed_);
  if (!sealed) return std::unexpected(blob_error_to_io(sealed.error()));
  ++seals_;
  cached_index_ = i;
  return std::span<const std::uint8_t>(sealed_);
}

std::expected<void, IoError> read_made_blob(MadeBlob& blob, std::uint64_t offset,
                                            std::span<std::uint8_t> buffer) {
  std::uint64_t n = buffer.size();
  if (offset > std::numeric_limits<std::uint64_t>::max() - n || offset + n > blob.blob_size_) {
    return std::unexpected(past_end());
  }
  if (n == 0) return {};
  const std::uint64_t h = blob.header_bytes_.size();
  const std::uint64_t k = kBlobChunkLen + blob.cipher_->tag_len();
  std::uint64_t p = offset;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (p < h) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(h - p, buffer.size() - filled));
      std::memcpy(buffer.data() + filled, blob.header_bytes_.data() + p, take);
      filled += take;
      p += take;
      continue;
    }
    std::uint64_t i = (p - h) / k;
    std::uint64_t d = (p - h) % k;
    // Copied under the lock: the chunk's buffer is reused by the next seal.
    std::lock_guard lock(blob.mutex_);
    auto got = blob.chunk(i);
    if (!got) return std::unexpected(got.error());
    auto sealed = *got;
    if (d >= sealed.size()) return std::unexpected(past_end());
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(sealed.size() - d, buffer.size() - filled));
    std::memcpy(buffer.data() + filled, sealed.data() + d, take);
    filled += take;
    p += take;
  }
  return {};
}

}  // namespace brennoak::core
