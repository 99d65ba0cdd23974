// Whole blobs as streams: EncipheringReader turns a plaintext source into its blob from the
// first byte to the last and proves at the end that it read the plaintext whose hash named the
// blob; read_blob_plaintext and decipher_blob_in_place decipher a blob held in memory. Each
// object belongs to one job;
// nothing here takes a lock. Reading a file blocks: run on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/blob/blob.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core {

// Reads plaintext into the buffer; 0 at the end. An Interrupted error is retried.
using PlaintextRead = std::function<std::expected<std::size_t, IoError>(std::span<std::uint8_t>)>;

PlaintextRead read_from_bytes(std::span<const std::uint8_t> bytes);
// Reads an open file descriptor from its current position (the reader does not own it).
PlaintextRead read_from_fd(int fd);
// Fills the buffer from the source until it is full or the source ends; answers the count.
std::expected<std::size_t, IoError> fill_from(const PlaintextRead& source, std::span<std::uint8_t> buf);

class EncipheringReader {
 public:
  // Makes the header and reads the first chunk (and the next one when the first is full).
  static std::expected<EncipheringReader, IoError> make(PlaintextRead source,
                                                        std::shared_ptr<const Cipher> cipher,
                                                        const blobs::Hash& plaintext_hash);

  // Hands out blob bytes in order; 0 means the blob is complete and verified. Blob errors come
  // as I/O errors carrying the BlobError (PlaintextChanged, TooManyChunks, the cipher's).
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer);
  std::uint64_t produced() const { return produced_; }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kBlobChunkLen]};
    std::size_t len = 0;
  };
  EncipheringReader() = default;
  std::optional<IoError> fill(Chunk& chunk);
  std::optional<IoError> make_next_piece();

  BlobHeader header_;
  std::shared_ptr<const Cipher> cipher_;
  PlaintextRead source_;
  Chunk current_;
  Chunk next_;
  std::uint32_t chunk_index_ = 0;
  blake3::Hasher hasher_;
  blobs::Hash expected_hash_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  bool header_made_ = false;
  bool last_chunk_made_ = false;
  bool verified_ = false;
  bool ended_ = false;
  std::uint64_t produced_ = 0;
};

// The whole blob of plaintext bytes held in memory.
std::expected<std::vector<std::uint8_t>, BlobError> encipher_bytes(
    std::span<const std::uint8_t> plaintext, std::shared_ptr<const Cipher> cipher);

// Deciphers a blob held in memory, appending its plaintext to `out`; answers the plaintext
// length. A blob longer than kMaxInMemoryBlob is refused before anything is deciphered. On
// failure `out` holds what was appended so far: callers discard it.
std::expected<std::uint64_t, BlobError> read_blob_plaintext(const Cipher& cipher,
                                                            std::span<const std::uint8_t> blob,
                                                            std::vector<std::uint8_t>& out);
// The same checks and errors, the plaintext written over the blob itself: on success `blob`
// holds the plaintext (its capacity kept), so a blob held whole is read with no second buffer.
// On failure it holds a part of each; callers discard it.
std::expected<void, BlobError> decipher_blob_in_place(const Cipher& cipher, std::vector<std::uint8_t>& blob);

// Writes plaintext bytes somewhere.
using PlaintextWrite = std::function<std::expected<void, IoError>(std::span<const std::uint8_t>)>;

// Deciphers a blob of any length from a source into a sink, one sealed chunk ahead (to know the
// last one); answers the plaintext length. Read and write errors are Io.
std::expected<std::uint64_t, BlobError> decipher_stream(const Cipher& cipher, const PlaintextRead& blob,
                                                        const PlaintextWrite& sink);

// Reads a blob file whole (at most kMaxInMemoryBlob bytes, checked before reading) and
// deciphers it.
std::expected<std::vector<std::uint8_t>, BlobError> read_blob_file_plaintext(
    const Cipher& cipher, const std::filesystem::path& path);

}  // namespace brennoak::core
