/*
 * Turns blob errors into text, carries them through I/O errors and back, and does the header and
 * size arithmetic of the enciphered format. A BlobError given to blob_error_to_io travels as a
 * payload that blob_error_from_io recognises by type, so a byte stream that reports I/O errors can
 * pass it on without loss. On the writing side header_for builds a header and encode turns it into
 * bytes; check_blob_header reads the same layout back against the cipher in use.
 */
#include "core/blob/blob.h"

#include <cstring>
#include <limits>

namespace brennoak::core {

namespace {
// Merges a set of lambdas into one callable, so std::visit picks the one whose parameter type
// matches the held variant; in the visits below, an alternative without a lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string BlobError::message() const {
  using namespace blob_error;
  return std::visit(
      Overload{
          [](const UnsupportedVersion& e) {
            return "unsupported blob format version " + std::to_string(e.version);
          },
          [](const UnknownCipher& e) { return "unknown cipher id " + std::to_string(e.id); },
          [](const CipherMismatch& e) {
            return "blob was written with cipher " + std::string(cipher_name(e.found)) +
                   ", expected " + std::string(cipher_name(e.expected));
          },
          [](const Truncated&) { return std::string("blob is truncated"); },
          [](const InvalidNoncePrefix& e) {
            return "nonce prefix has length " + std::to_string(e.found) + ", expected " +
                   std::to_string(e.expected);
          },
          [](const PlaintextChanged&) {
            return std::string("plaintext changed while it was being encrypted");
          },
          [](const Authentication& e) {
            return "chunk " + std::to_string(e.chunk) + " failed authentication";
          },
          [](const TooManyChunks&) {
            return std::string("blob has more chunks than the format allows");
          },
          [](const Io& e) { return "I/O error: " + e.source.message(); },
          [](const TooLarge& e) {
            return "blob of " + std::to_string(e.size) + " bytes is larger than the " +
                   std::to_string(e.limit) + " bytes it may have in memory";
          },
      },
      value_);
}

const IoError* BlobError::source() const {
  if (auto* io = std::get_if<blob_error::Io>(&value_)) return &io->source;
  return nullptr;
}

std::string BlobError::debug() const {
  using namespace blob_error;
  return std::visit(
      Overload{
          [](const UnsupportedVersion& e) {
            return "UnsupportedVersion(" + std::to_string(e.version) + ")";
          },
          [](const UnknownCipher& e) { return "UnknownCipher(" + std::to_string(e.id) + ")"; },
          [](const CipherMismatch& e) {
            return "CipherMismatch { expected: " + std::string(cipher_name(e.expected)) +
                   ", found: " + std::string(cipher_name(e.found)) + " }";
          },
          [](const Truncated&) { return std::string("Truncated"); },
          [](const InvalidNoncePrefix& e) {
            return "InvalidNoncePrefix { expected: " + std::to_string(e.expected) +
                   ", found: " + std::to_string(e.found) + " }";
          },
          [](const PlaintextChanged&) { return std::string("PlaintextChanged"); },
          [](const Authentication& e) {
            return "Authentication(" + std::to_string(e.chunk) + ")";
          },
          [](const TooManyChunks&) { return std::string("TooManyChunks"); },
          [](const Io& e) { return "Io(" + e.source.message() + ")"; },
          [](const TooLarge& e) {
            return "TooLarge { size: " + std::to_string(e.size) +
                   ", limit: " + std::to_string(e.limit) + " }";
          },
      },
      value_);
}

namespace {
// Payload that lets a BlobError ride inside an IoError; its type is what carried_blob_error looks
// for.
struct CarriedBlobError final : IoPayload {
  explicit CarriedBlobError(BlobError e) : error(std::move(e)) {}
  std::string message() const override { return error.message(); }
  BlobError error;
};
}  // namespace

IoError blob_error_to_io(BlobError error) {
  // An Io variant travels as its own I/O error.
  if (auto* io = std::get_if<blob_error::Io>(&error.value())) return io->source;
  return IoError::carrying(IoKind::Other, std::make_shared<CarriedBlobError>(std::move(error)));
}

const BlobError* carried_blob_error(const IoError& error) {
  // dynamic_cast gives null for another payload type and for a null payload, so both mean that no
  // BlobError is carried.
  if (auto* c = dynamic_cast<const CarriedBlobError*>(error.payload())) return &c->error;
  return nullptr;
}

BlobError blob_error_from_io(IoError error) {
  if (auto* c = carried_blob_error(error)) return *c;
  return blob_error::Io{std::move(error)};
}

std::vector<std::uint8_t> BlobHeader::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(2 + nonce_prefix.size());
  out.push_back(version);
  out.push_back(static_cast<std::uint8_t>(cipher_id));
  out.insert(out.end(), nonce_prefix.begin(), nonce_prefix.end());
  return out;
}

BlobHeader Cipher::header_for(const blobs::Hash& plaintext_hash) const {
  return BlobHeader{kBlobFormatVersion, cipher_id(), nonce_prefix(plaintext_hash)};
}

// Fallback for a cipher without an in-place path of its own: the chunk is opened into a fresh
// vector and then copied, so `out` may overlap `sealed` and is not written on failure.
std::expected<void, BlobError> Cipher::open_chunk_into(const BlobHeader& header, std::uint32_t index, bool last,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<std::uint8_t> out) const {
  auto plain = open_chunk(header, index, last, sealed);
  if (!plain) return std::unexpected(plain.error());
  // A differing length would overrun or half fill `out`, so it is refused before the copy, under
  // the same error as a failed tag.
  if (plain->size() != out.size()) return std::unexpected(blob_error::Authentication{index});
  // An empty span may have a null data pointer, which memmove must not get even for length 0.
  if (!plain->empty()) std::memmove(out.data(), plain->data(), plain->size());
  return {};
}

std::uint64_t blob_chunk_count(std::uint64_t size) {
  // An empty plaintext still has one chunk, so its blob carries a tag: 21 + 0 + 16 = 37 bytes with
  // XChaCha20-Poly1305.
  if (size == 0) return 1;
  // Dividing first avoids the wrap that size + 65,535 would suffer near the top of the range;
  // 65,537 gives 1 + 1 = 2.
  return size / kBlobChunkLen + (size % kBlobChunkLen != 0 ? 1 : 0);
}

std::optional<std::uint64_t> blob_size(const Cipher& cipher, std::uint64_t plaintext_size) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t header = 2 + cipher.nonce_prefix_len();
  std::uint64_t chunks = blob_chunk_count(plaintext_size);
  std::uint64_t tags = chunks * cipher.tag_len();  // chunks < 2^48, tag 16: no overflow
  // The first test keeps plaintext_size + header in the second from wrapping. A size of max - 10
  // with a 21-byte header already fails it, as max - 21 is smaller.
  if (plaintext_size > max - header || plaintext_size + header > max - tags) return std::nullopt;
  return header + plaintext_size + tags;
}

std::expected<BlobHeader, BlobError> check_blob_header(std::span<const std::uint8_t> bytes,
                                                       const Cipher& cipher) {
  if (bytes.size() < 2) return std::unexpected(blob_error::Truncated{});
  if (bytes[0] != kBlobFormatVersion) {
    return std::unexpected(blob_error::UnsupportedVersion{bytes[0]});
  }
  auto id = cipher_id_from_byte(bytes[1]);
  if (!id) return std::unexpected(blob_error::UnknownCipher{bytes[1]});
  // Comes before the prefix length check, since that length is the cipher's: the bytes 1, 0 read
  // with XChaCha20-Poly1305 report a mismatch, not a truncated blob.
  if (*id != cipher.cipher_id()) {
    return std::unexpected(blob_error::CipherMismatch{cipher.cipher_id(), *id});
  }
  std::size_t len = cipher.nonce_prefix_len();
  // The size is at least 2 here, so the subtraction cannot wrap. Bytes after the prefix are
  // ignored, so the caller may pass more than the header.
  if (bytes.size() - 2 < len) return std::unexpected(blob_error::Truncated{});
  return BlobHeader{bytes[0], *id, std::vector<std::uint8_t>(bytes.begin() + 2, bytes.begin() + 2 + len)};
}

}  // namespace brennoak::core
