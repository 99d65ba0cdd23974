/*
 * Turns plaintext into blobs and back. A blob is a header followed by chunks of up to 65,536
 * plaintext bytes, each sealed with its index, a flag for the last one and a tag.
 * EncipheringReader gives out the header, then chunk after chunk, and compares the plaintext's
 * hash at the very end; encipher_bytes drains it into a vector. The way back is one walk over a
 * size-capped blob in memory, or decipher_stream from a source to a sink. Both streaming
 * directions read one chunk ahead, which shows them which chunk is last.
 */
#include "core/blob/stream/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

namespace brennoak::core {

// The bytes are not copied and must outlive the returned function. The position sits behind a
// shared pointer, so copies of the function carry on from one common place.
PlaintextRead read_from_bytes(std::span<const std::uint8_t> bytes) {
  auto pos = std::make_shared<std::size_t>(0);
  return [bytes, pos](std::span<std::uint8_t> buf) -> std::expected<std::size_t, IoError> {
    std::size_t n = std::min(buf.size(), bytes.size() - *pos);
    if (n != 0) std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

PlaintextRead read_from_fd(int fd) {
  return [fd](std::span<std::uint8_t> buf) -> std::expected<std::size_t, IoError> {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<std::size_t>(n);
  };
}

// Loops over short reads, so a chunk shorter than kBlobChunkLen means the source has ended; make
// and make_next_piece rely on that to skip a further read.
std::optional<IoError> EncipheringReader::fill(Chunk& chunk) {
  chunk.len = 0;
  while (chunk.len < kBlobChunkLen) {
    auto n = source_(std::span<std::uint8_t>(chunk.bytes.get() + chunk.len, kBlobChunkLen - chunk.len));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return n.error();
    }
    if (*n == 0) break;
    chunk.len += *n;
  }
  return std::nullopt;
}

std::expected<EncipheringReader, IoError> EncipheringReader::make(
    PlaintextRead source, std::shared_ptr<const Cipher> cipher, const blobs::Hash& plaintext_hash) {
  EncipheringReader r;
  // Must come before the next line, where the move leaves `cipher` null.
  r.header_ = cipher->header_for(plaintext_hash);
  r.cipher_ = std::move(cipher);
  r.source_ = std::move(source);
  r.expected_hash_ = plaintext_hash;
  if (auto e = r.fill(r.current_)) return std::unexpected(*e);
  // A source of exactly 65,536 bytes gets a second fill that finds nothing, so its one full chunk
  // is marked last. An empty source still gives one chunk, sealed over no bytes.
  if (r.current_.len == kBlobChunkLen) {
    if (auto e = r.fill(r.next_)) return std::unexpected(*e);
  }
  return r;
}

// Makes one piece per call: the header, each sealed chunk, then the end. pending_pos_ goes back to
// 0 first, so the end has to clear pending_, or read would hand out the last chunk again.
std::optional<IoError> EncipheringReader::make_next_piece() {
  pending_pos_ = 0;
  if (!header_made_) {
    pending_ = header_.encode();
    header_made_ = true;
    return std::nullopt;
  }
  if (last_chunk_made_) {
    if (!verified_) {
      // The hash is known only after all the plaintext has been sealed and given out, so a reader
      // learns of a changed plaintext by an error where the end would be. verified_ then stays
      // false, and a further read checks again instead of reporting an end.
      if (blobs::Hash{hasher_.finalize()} != expected_hash_) {
        pending_.clear();
        return blob_error_to_io(blob_error::PlaintextChanged{});
      }
      verified_ = true;
    }
    ended_ = true;
    pending_.clear();
    return std::nullopt;
  }
  std::span<const std::uint8_t> plain(current_.bytes.get(), current_.len);
  hasher_.update(plain);
  bool last = next_.len == 0;
  auto sealed = cipher_->seal_chunk(header_, chunk_index_, last, plain);
  if (!sealed) return blob_error_to_io(sealed.error());
  pending_ = std::move(*sealed);
  if (!last) {
    // The index has 32 bits: one more step would wrap to 0 and seal other bytes under chunk 0's
    // index.
    if (chunk_index_ == std::numeric_limits<std::uint32_t>::max()) {
      return blob_error_to_io(blob_error::TooManyChunks{});
    }
    std::swap(current_, next_);
    if (current_.len == kBlobChunkLen) {
      if (auto e = fill(next_)) return e;
    } else {
      // The swap left the old chunk's length here. For 65,537 bytes, next_.len is 65,536 once the
      // first chunk is sealed; unless it is reset, the 1-byte chunk would not be taken for the
      // last.
      next_.len = 0;
    }
    ++chunk_index_;
  } else {
    last_chunk_made_ = true;
  }
  return std::nullopt;
}

// Gives at most what is left of one piece, so short answers are normal, and 0 for a non-empty
// buffer means the end. Callers must read up to that 0, since the hash is checked only there.
std::expected<std::size_t, IoError> EncipheringReader::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      std::size_t n = std::min(buffer.size(), pending_.size() - pending_pos_);
      if (n != 0) std::memcpy(buffer.data(), pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      produced_ += n;
      return n;
    }
    if (ended_) return 0;
    if (auto e = make_next_piece()) return std::unexpected(*e);
  }
}

std::expected<std::vector<std::uint8_t>, BlobError> encipher_bytes(
    std::span<const std::uint8_t> plaintext, std::shared_ptr<const Cipher> cipher) {
  blobs::Hash hash{blake3::hash(plaintext)};
  auto size = blob_size(*cipher, plaintext.size());
  auto reader = EncipheringReader::make(read_from_bytes(plaintext), std::move(cipher), hash);
  if (!reader) return std::unexpected(blob_error_from_io(reader.error()));
  std::vector<std::uint8_t> out(size.value_or(0));
  std::size_t at = 0;
  for (;;) {
    // An empty buffer would make read answer 0 and look like the end before the hash check has
    // run. For an empty plaintext the 37 bytes grow to 65,573 here and are cut back to 37 after
    // the loop.
    if (at == out.size()) out.resize(out.size() + kBlobChunkLen);
    auto n = reader->read(std::span<std::uint8_t>(out.data() + at, out.size() - at));
    if (!n) return std::unexpected(blob_error_from_io(n.error()));
    if (*n == 0) break;
    at += *n;
  }
  out.resize(at);
  return out;
}

namespace {

// The walk both reads of a blob held in memory share: the cap, the header against the cipher,
// then each sealed chunk (65,536 + T bytes, the last shorter) with its index and last flag,
// handed to `open` with its offset; answers the plaintext length.
template <class Open>
std::expected<std::uint64_t, BlobError> open_each_chunk(const Cipher& cipher, std::span<const std::uint8_t> blob,
                                                        Open&& open) {
  if (blob.size() > kMaxInMemoryBlob) {
    return std::unexpected(blob_error::TooLarge{blob.size(), kMaxInMemoryBlob});
  }
  auto header = check_blob_header(blob, cipher);
  if (!header) return std::unexpected(header.error());
  std::size_t pos = 2 + cipher.nonce_prefix_len();
  const std::size_t tag = cipher.tag_len();
  const std::size_t sealed_len = kBlobChunkLen + tag;
  std::uint64_t total = 0;
  std::uint64_t index = 0;
  do {
    if (index > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(blob_error::TooManyChunks{});
    }
    std::size_t len = std::min(sealed_len, blob.size() - pos);
    // Also refuses a blob that ends right after its header: the loop runs at least once, and with
    // no bytes left len is 0. Even an empty plaintext has one tag.
    if (len < tag) return std::unexpected(blob_error::Truncated{});
    // Taken from the position alone. If a blob is cut at a chunk boundary, an earlier chunk gets
    // the flag here though it was sealed without it.
    bool last = pos + len == blob.size();
    if (auto opened = open(*header, static_cast<std::uint32_t>(index), last, pos, len); !opened) {
      return std::unexpected(opened.error());
    }
    total += len - tag;
    pos += len;
    ++index;
  } while (pos < blob.size());
  return total;
}

}  // namespace

// Appends to `out` and keeps what is there. When a later chunk fails, the plaintext of the chunks
// before it stays in `out`.
std::expected<std::uint64_t, BlobError> read_blob_plaintext(const Cipher& cipher,
                                                            std::span<const std::uint8_t> blob,
                                                            std::vector<std::uint8_t>& out) {
  // The plaintext is shorter than its blob: one reservation, no regrowth.
  if (blob.size() <= kMaxInMemoryBlob) out.reserve(out.size() + blob.size());
  return open_each_chunk(cipher, blob, [&](const BlobHeader& header, std::uint32_t index, bool last,
                                           std::size_t pos, std::size_t len) -> std::expected<void, BlobError> {
    auto plain = cipher.open_chunk(header, index, last, blob.subspan(pos, len));
    if (!plain) return std::unexpected(plain.error());
    out.insert(out.end(), plain->begin(), plain->end());
    return {};
  });
}

std::expected<void, BlobError> decipher_blob_in_place(const Cipher& cipher, std::vector<std::uint8_t>& blob) {
  std::size_t plain_end = 0;
  // Each chunk's plaintext follows the plaintext before it, over bytes already read: that end is
  // always behind the chunk being opened (the header and a tag per chunk lie before it).
  auto total = open_each_chunk(cipher, blob, [&](const BlobHeader& header, std::uint32_t index, bool last,
                                                 std::size_t pos, std::size_t len) -> std::expected<void, BlobError> {
    auto plain = cipher.open_chunk(header, index, last, std::span<const std::uint8_t>(blob.data() + pos, len));
    if (!plain) return std::unexpected(plain.error());
    // With a 21-byte header and 16-byte tags, chunk 1 is read at 65,573 and its plaintext written
    // from 65,536; that write ends at 131,072 at most, before chunk 2 at 131,125.
    if (!plain->empty()) std::memmove(blob.data() + plain_end, plain->data(), plain->size());
    plain_end += plain->size();
    return {};
  });
  if (!total) return std::unexpected(total.error());
  // Only now may the vector change size, because the walk holds a span over its storage. After a
  // failure the blob keeps its length, and its front may already be overwritten.
  blob.resize(plain_end);
  return {};
}

std::expected<std::vector<std::uint8_t>, BlobError> read_blob_file_plaintext(
    const Cipher& cipher, const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(blob_error::Io{IoError::last_os_error()});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(blob_error::Io{IoError::last_os_error()});
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxInMemoryBlob) return std::unexpected(blob_error::TooLarge{size, kMaxInMemoryBlob});
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(blob_error::Io{IoError::last_os_error()});
    }
    if (n == 0) break;
    // Checked again although fstat gave a size within the cap, since the file can grow while it is
    // read.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxInMemoryBlob) {
      return std::unexpected(blob_error::TooLarge{bytes.size() + static_cast<std::size_t>(n),
                                                  kMaxInMemoryBlob});
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (auto r = decipher_blob_in_place(cipher, bytes); !r) return std::unexpected(r.error());
  return bytes;
}

}  // namespace brennoak::core

namespace brennoak::core {

std::expected<std::size_t, IoError> fill_from(const PlaintextRead& source, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = source(buf.subspan(done));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return n;
    }
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

namespace {

// One sealed chunk's buffer kept per thread between blobs. A buffer this size comes from the
// shared arena, and its free makes the allocator consolidate its bins under the arena's lock:
// once per landed file, most of them small, on every landing thread at once.
class ChunkBuffers {
 public:
  explicit ChunkBuffers(std::size_t len) : len_(len) {}
  ChunkBuffers(const ChunkBuffers&) = delete;
  ChunkBuffers& operator=(const ChunkBuffers&) = delete;
  ~ChunkBuffers() {
    give_back(std::move(current));
    give_back(std::move(next));
  }

  // Left unfilled: what the blob's bytes do not cover is never read.
  std::unique_ptr<std::uint8_t[]> take() {
    Spare& s = spare();
    // A spare of another length, from a cipher with a different tag, is left where it is. Moving
    // the buffer out empties the slot, so a second take on this thread allocates.
    if (s.buf && s.len == len_) {
      s.len = 0;
      return std::move(s.buf);
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(len_);
  }

  std::unique_ptr<std::uint8_t[]> current;
  std::unique_ptr<std::uint8_t[]> next;

 private:
  struct Spare {
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t len = 0;
  };
  static Spare& spare() {
    thread_local Spare s;
    return s;
  }
  void give_back(std::unique_ptr<std::uint8_t[]> buf) {
    Spare& s = spare();
    if (!buf || s.buf) return;
    s.buf = std::move(buf);
    s.len = len_;
  }

  std::size_t len_;
};

}  // namespace

// Each chunk goes to the sink as soon as it is opened, before later ones are checked. After a
// failure the sink may hold a leading part of the plaintext; only a returned total means the whole
// blob was opened.
std::expected<std::uint64_t, BlobError> decipher_stream(const Cipher& cipher, const PlaintextRead& blob,
                                                        const PlaintextWrite& sink) {
  const std::size_t header_len = 2 + cipher.nonce_prefix_len();
  std::vector<std::uint8_t> head(header_len);
  auto got = fill_from(blob, std::span<std::uint8_t>(head.data(), 2));
  if (!got) return std::unexpected(blob_error::Io{got.error()});
  std::size_t have = *got;
  if (have == 2 && header_len > 2) {
    auto rest = fill_from(blob, std::span<std::uint8_t>(head.data() + 2, header_len - 2));
    if (!rest) return std::unexpected(blob_error::Io{rest.error()});
    have += *rest;
  }
  auto header = check_blob_header(std::span<const std::uint8_t>(head.data(), have), cipher);
  if (!header) return std::unexpected(header.error());
  const std::size_t tag = cipher.tag_len();
  const std::size_t sealed_len = kBlobChunkLen + tag;
  // The second made only once a chunk came full: a small blob (most received files) never pays
  // for a second chunk's buffer.
  ChunkBuffers buffers(sealed_len);
  buffers.current = buffers.take();
  auto& current = buffers.current;
  auto& next = buffers.next;
  auto whole = [&](const std::unique_ptr<std::uint8_t[]>& buf) {
    return std::span<std::uint8_t>(buf.get(), sealed_len);
  };
  auto first = fill_from(blob, whole(current));
  if (!first) return std::unexpected(blob_error::Io{first.error()});
  std::size_t current_len = *first;
  std::size_t next_len = 0;
  if (current_len == sealed_len) {
    next = buffers.take();
    auto n = fill_from(blob, whole(next));
    if (!n) return std::unexpected(blob_error::Io{n.error()});
    next_len = *n;
  }
  std::uint64_t total = 0;
  std::uint64_t index = 0;
  for (;;) {
    if (index > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(blob_error::TooManyChunks{});
    if (current_len < tag) return std::unexpected(blob_error::Truncated{});
    bool last = next_len == 0;
    auto plain = cipher.open_chunk(*header, static_cast<std::uint32_t>(index), last,
                                   std::span<const std::uint8_t>(current.get(), current_len));
    if (!plain) return std::unexpected(plain.error());
    if (auto w = sink(*plain); !w) return std::unexpected(blob_error::Io{w.error()});
    total += plain->size();
    if (last) return total;
    // Both names refer to members of `buffers`, so the swap moves ownership with the data. `next`
    // is allocated by now, since reaching this line takes a non-zero next_len.
    std::swap(current, next);
    current_len = next_len;
    next_len = 0;
    // A short chunk can only be the last, so next_len stays 0 and the next round returns. With
    // 65,552 + 17 bytes after the header, the second round opens 17 bytes and gives 1.
    if (current_len == sealed_len) {
      auto n = fill_from(blob, whole(next));
      if (!n) return std::unexpected(blob_error::Io{n.error()});
      next_len = *n;
    }
    ++index;
  }
}

}  // namespace brennoak::core
