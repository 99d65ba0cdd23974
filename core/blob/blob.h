// The enciphered blob format: a header (format version 1, the cipher's id, the nonce prefix of
// the plaintext hash) followed by the plaintext in 65,536-byte chunks, each sealed on its own,
// and the blob cipher of a vorle (none, or XChaCha20-Poly1305) with its six operations.
//
// A Cipher is immutable and shared by reference between threads; its operations keep no state
// and take no lock. BlobError and BlobHeader are plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "blobs/hash/hash.h"
#include "core/blob/cipher_id/cipher_id.h"
#include "core/io/io_error.h"

namespace brennoak::core {

inline constexpr std::size_t kBlobChunkLen = 65536;
inline constexpr std::uint8_t kBlobFormatVersion = 1;
// A blob read whole into memory (a manifest) may be at most this long.
inline constexpr std::uint64_t kMaxInMemoryBlob = 256ull * 1024 * 1024;


namespace blob_error {
struct UnsupportedVersion {
  std::uint8_t version;
};
struct UnknownCipher {
  std::uint8_t id;
};
struct CipherMismatch {
  CipherId expected;
  CipherId found;
};
struct Truncated {};
struct InvalidNoncePrefix {
  std::size_t expected;
  std::size_t found;
};
struct PlaintextChanged {};
struct Authentication {
  std::uint32_t chunk;
};
struct TooManyChunks {};
struct Io {
  IoError source;
};
// A blob to be read whole into memory is longer than the limit.
struct TooLarge {
  std::uint64_t size;
  std::uint64_t limit;
};
}  // namespace blob_error

class BlobError {
 public:
  using Value = std::variant<blob_error::UnsupportedVersion, blob_error::UnknownCipher,
                             blob_error::CipherMismatch, blob_error::Truncated,
                             blob_error::InvalidNoncePrefix, blob_error::PlaintextChanged,
                             blob_error::Authentication, blob_error::TooManyChunks, blob_error::Io,
                             blob_error::TooLarge>;
  template <class T>
    requires std::is_constructible_v<Value, T>
  BlobError(T value) : value_(std::move(value)) {}  // NOLINT: errors convert implicitly

  const Value& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string message() const;
  // The I/O error of Io; nothing for every other variant.
  const IoError* source() const;
  std::string debug() const;

 private:
  Value value_;
};

// A BlobError travelling inside a byte stream: an I/O error of kind other that carries it.
IoError blob_error_to_io(BlobError error);
// Takes a carried BlobError back out; any other I/O error becomes Io.
BlobError blob_error_from_io(IoError error);
// The carried BlobError, if the I/O error carries one.
const BlobError* carried_blob_error(const IoError& error);

struct BlobHeader {
  std::uint8_t version = kBlobFormatVersion;
  CipherId cipher_id = CipherId::None;
  std::vector<std::uint8_t> nonce_prefix;

  // version, cipher id, nonce prefix; no length fields.
  std::vector<std::uint8_t> encode() const;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual CipherId cipher_id() const = 0;
  virtual std::size_t nonce_prefix_len() const = 0;
  virtual std::size_t tag_len() const = 0;
  virtual std::vector<std::uint8_t> nonce_prefix(const blobs::Hash& plaintext_hash) const = 0;
  virtual std::expected<std::vector<std::uint8_t>, BlobError> seal_chunk(
      const BlobHeader& header, std::uint32_t index, bool last,
      std::span<const std::uint8_t> plaintext) const = 0;
  // The same sealed bytes written into `out`, which holds plaintext.size() + tag_len() bytes:
  // a reader sealing chunk after chunk keeps one buffer instead of allocating each. `out` may
  // start where `plaintext` does (sealing in place).
  virtual std::expected<void, BlobError> seal_chunk_into(const BlobHeader& header,
                                                         std::uint32_t index, bool last,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<std::uint8_t> out) const = 0;
  virtual std::expected<std::vector<std::uint8_t>, BlobError> open_chunk(
      const BlobHeader& header, std::uint32_t index, bool last,
      std::span<const std::uint8_t> sealed) const = 0;
  // The same plaintext written into `out`, which holds sealed.size() - tag_len() bytes and may
  // start where `sealed` does (opening in place): a reader opening chunk after chunk keeps its
  // bytes where it read them. A refused chunk leaves no plaintext in `out`.
  virtual std::expected<void, BlobError> open_chunk_into(const BlobHeader& header, std::uint32_t index,
                                                         bool last, std::span<const std::uint8_t> sealed,
                                                         std::span<std::uint8_t> out) const;

  // The header of the blob of a plaintext with this hash.
  BlobHeader header_for(const blobs::Hash& plaintext_hash) const;
  // "None" or "XChaCha20Poly1305"; never shows a key.
  std::string debug() const { return std::string(cipher_name(cipher_id())); }
};

using CipherKey = std::array<std::uint8_t, 32>;

std::shared_ptr<const Cipher> make_none_cipher();
// The XChaCha20-Poly1305 cipher of a vorle from its two blob keys.
std::shared_ptr<const Cipher> make_xchacha_cipher(const CipherKey& cipher_key,
                                                  const CipherKey& nonce_prefix_key);
// The cipher named by an id; the keys are ignored for None.
std::shared_ptr<const Cipher> make_cipher(CipherId id, const CipherKey& cipher_key,
                                          const CipherKey& nonce_prefix_key);

// Chunks of a plaintext of `size` bytes: max(1, ceil(size / 65,536)).
std::uint64_t blob_chunk_count(std::uint64_t size);
// 2 + L + size + C·T; nothing when that does not fit 64 bits.
std::optional<std::uint64_t> blob_size(const Cipher& cipher, std::uint64_t plaintext_size);

// Checks the start of a blob against the reading cipher and answers its header (the header's
// length is 2 + the cipher's prefix length).
std::expected<BlobHeader, BlobError> check_blob_header(std::span<const std::uint8_t> bytes,
                                                       const Cipher& cipher);

}  // namespace brennoak::core
