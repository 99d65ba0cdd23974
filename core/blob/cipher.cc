#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "core/blob/blob.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core {
namespace {

constexpr std::size_t kPrefixLen = 19;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kTagLen == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);

class NoneCipher final : public Cipher {
 public:
  CipherId cipher_id() const override { return CipherId::None; }
  std::size_t nonce_prefix_len() const override { return 0; }
  std::size_t tag_len() const override { return 0; }
  std::vector<std::uint8_t> nonce_prefix(const blobs::Hash&) const override { return {}; }
  std::expected<std::vector<std::uint8_t>, BlobError> seal_chunk(
      const BlobHeader&, std::uint32_t, bool, std::span<const std::uint8_t> plaintext) const override {
    return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  }
  std::expected<void, BlobError> seal_chunk_into(const BlobHeader&, std::uint32_t, bool,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) const override {
    if (out.size() != plaintext.size()) std::abort();
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return {};
  }
  std::expected<std::vector<std::uint8_t>, BlobError> open_chunk(
      const BlobHeader&, std::uint32_t, bool, std::span<const std::uint8_t> sealed) const override {
    return std::vector<std::uint8_t>(sealed.begin(), sealed.end());
  }
};

class XChaChaCipher final : public Cipher {
 public:
  XChaChaCipher(const CipherKey& cipher_key, const CipherKey& prefix_key) {
    std::memcpy(keys_, cipher_key.data(), 32);
    std::memcpy(keys_ + 32, prefix_key.data(), 32);
  }
  ~XChaChaCipher() override { sodium_memzero(keys_, sizeof keys_); }
  XChaChaCipher(const XChaChaCipher&) = delete;
  XChaChaCipher& operator=(const XChaChaCipher&) = delete;

  CipherId cipher_id() const override { return CipherId::XChaCha20Poly1305; }
  std::size_t nonce_prefix_len() const override { return kPrefixLen; }
  std::size_t tag_len() const override { return kTagLen; }

  std::vector<std::uint8_t> nonce_prefix(const blobs::Hash& plaintext_hash) const override {
    blake3::Key key;
    std::memcpy(key.data(), keys_ + 32, 32);
    auto digest = blake3::keyed_hash(key, plaintext_hash.bytes);
    sodium_memzero(key.data(), key.size());
    return std::vector<std::uint8_t>(digest.begin(), digest.begin() + kPrefixLen);
  }

  std::expected<std::vector<std::uint8_t>, BlobError> seal_chunk(
      const BlobHeader& header, std::uint32_t index, bool last,
      std::span<const std::uint8_t> plaintext) const override {
    std::vector<std::uint8_t> out(plaintext.size() + kTagLen);
    if (auto sealed = seal_chunk_into(header, index, last, plaintext, out); !sealed) {
      return std::unexpected(sealed.error());
    }
    return out;
  }

  std::expected<void, BlobError> seal_chunk_into(const BlobHeader& header, std::uint32_t index,
                                                 bool last, std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) const override {
    if (out.size() != plaintext.size() + kTagLen) std::abort();
    std::uint8_t nonce[24];
    std::uint8_t ad[2 + kPrefixLen];
    if (auto e = nonce_and_ad(header, index, last, nonce, ad)) return std::unexpected(*e);
    unsigned long long out_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                                   plaintext.size(), ad, sizeof ad, nullptr, nonce,
                                                   keys_) != 0) {
      return std::unexpected(blob_error::Authentication{index});
    }
    return {};
  }

  std::expected<std::vector<std::uint8_t>, BlobError> open_chunk(
      const BlobHeader& header, std::uint32_t index, bool last,
      std::span<const std::uint8_t> sealed) const override {
    std::uint8_t nonce[24];
    std::uint8_t ad[2 + kPrefixLen];
    if (auto e = nonce_and_ad(header, index, last, nonce, ad)) return std::unexpected(*e);
    if (sealed.size() < kTagLen) return std::unexpected(blob_error::Authentication{index});
    std::vector<std::uint8_t> out(sealed.size() - kTagLen);
    unsigned long long out_len = 0;
    // libsodium compares the tag in constant time.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(),
                                                   sealed.size(), ad, sizeof ad, nonce,
                                                   keys_) != 0) {
      return std::unexpected(blob_error::Authentication{index});
    }
    out.resize(out_len);
    return out;
  }

 private:
  static std::optional<BlobError> nonce_and_ad(const BlobHeader& header, std::uint32_t index,
                                               bool last, std::uint8_t* nonce, std::uint8_t* ad) {
    if (header.nonce_prefix.size() != kPrefixLen) {
      return blob_error::InvalidNoncePrefix{kPrefixLen, header.nonce_prefix.size()};
    }
    std::memcpy(nonce, header.nonce_prefix.data(), kPrefixLen);
    nonce[19] = static_cast<std::uint8_t>(index >> 24);
    nonce[20] = static_cast<std::uint8_t>(index >> 16);
    nonce[21] = static_cast<std::uint8_t>(index >> 8);
    nonce[22] = static_cast<std::uint8_t>(index);
    nonce[23] = last ? 1 : 0;
    ad[0] = header.version;
    ad[1] = static_cast<std::uint8_t>(header.cipher_id);
    std::memcpy(ad + 2, header.nonce_prefix.data(), kPrefixLen);
    return std::nullopt;
  }

  // The cipher key, then the nonce-prefix key.
  std::uint8_t keys_[64];
};

}  // namespace

std::shared_ptr<const Cipher> make_none_cipher() { return std::make_shared<NoneCipher>(); }

std::shared_ptr<const Cipher> make_xchacha_cipher(const CipherKey& cipher_key,
                                                  const CipherKey& nonce_prefix_key) {
  if (sodium_init() < 0) return nullptr;  // cannot happen once libsodium is linked
  return std::make_shared<XChaChaCipher>(cipher_key, nonce_prefix_key);
}

std::shared_ptr<const Cipher> make_cipher(CipherId id, const CipherKey& cipher_key,
                                          const CipherKey& nonce_prefix_key) {
  if (id == CipherId::XChaCha20Poly1305) return make_xchacha_cipher(cipher_key, nonce_prefix_key);
  return make_none_cipher();
}

}  // namespace brennoak::core
