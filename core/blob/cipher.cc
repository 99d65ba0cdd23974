/*
 * Seals and opens the chunks of a blob, either copying them unchanged or with XChaCha20-Poly1305,
 * behind the one Cipher interface that the functions at the end hand out as shared const objects.
 * The encrypting cipher's vector-returning calls size a buffer and pass it to their _into forms.
 * These build the nonce and associated data from the header, the chunk index and the last flag,
 * try libcrypto, and fall back to libsodium when it is unavailable. Both routes produce the same
 * format, so a chunk sealed by one opens with the other.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/blob/blob.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core {
namespace {

// 19 prefix bytes, 4 index bytes and 1 last flag fill the 24-byte nonce; another length would
// break the fixed offsets in nonce_and_ad.
constexpr std::size_t kPrefixLen = 19;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kTagLen == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);

// Sealed and plain bytes are identical here: header, index and last flag are ignored, and no chunk
// is ever refused.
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
    // A wrong output size is the caller's mistake, not a property of the blob, so it ends the
    // process instead of becoming a BlobError.
    if (out.size() != plaintext.size()) std::abort();
    // memmove allows out to overlap the input; an empty span may carry a null pointer, which must
    // not reach it.
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return {};
  }
  std::expected<std::vector<std::uint8_t>, BlobError> open_chunk(
      const BlobHeader&, std::uint32_t, bool, std::span<const std::uint8_t> sealed) const override {
    return std::vector<std::uint8_t>(sealed.begin(), sealed.end());
  }
  std::expected<void, BlobError> open_chunk_into(const BlobHeader&, std::uint32_t, bool,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<std::uint8_t> out) const override {
    if (out.size() != sealed.size()) std::abort();
    if (!sealed.empty()) std::memmove(out.data(), sealed.data(), sealed.size());
    return {};
  }
};

class XChaChaCipher final : public Cipher {
 public:
  XChaChaCipher(const CipherKey& cipher_key, const CipherKey& prefix_key) {
    std::memcpy(keys_, cipher_key.data(), 32);
    std::memcpy(keys_ + 32, prefix_key.data(), 32);
  }
  // sodium_memzero is used because a plain memset just before the object dies may be optimised
  // away. Copying is deleted below, so no second object holds the keys.
  ~XChaChaCipher() override { sodium_memzero(keys_, sizeof keys_); }
  XChaChaCipher(const XChaChaCipher&) = delete;
  XChaChaCipher& operator=(const XChaChaCipher&) = delete;

  CipherId cipher_id() const override { return CipherId::XChaCha20Poly1305; }
  std::size_t nonce_prefix_len() const override { return kPrefixLen; }
  std::size_t tag_len() const override { return kTagLen; }

  // The prefix is the first 19 bytes of a BLAKE3 hash of the plaintext's hash, keyed with the
  // second key. Equal content under equal keys therefore gets the same prefix, and with it the
  // same nonces, while different content gets another one.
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
    // 100 bytes of plaintext need 116: the ciphertext, then the tag.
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
    // On false, libsodium seals with the same key, nonce and associated data.
    if (seal_fast(nonce, ad, plaintext, out)) return {};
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
    // A chunk shorter than a tag gets an empty buffer, as the subtraction would wrap around;
    // open_chunk_into refuses such a chunk before it compares sizes.
    std::vector<std::uint8_t> out(sealed.size() >= kTagLen ? sealed.size() - kTagLen : 0);
    if (auto opened = open_chunk_into(header, index, last, sealed, out); !opened) return std::unexpected(opened.error());
    return out;
  }

  std::expected<void, BlobError> open_chunk_into(const BlobHeader& header, std::uint32_t index, bool last,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<std::uint8_t> out) const override {
    std::uint8_t nonce[24];
    std::uint8_t ad[2 + kPrefixLen];
    if (auto e = nonce_and_ad(header, index, last, nonce, ad)) return std::unexpected(*e);
    // Comes before every subtraction of kTagLen, here and in open_fast. A short chunk is bad
    // stored data and returns an error, whereas a wrong out size below aborts.
    if (sealed.size() < kTagLen) return std::unexpected(blob_error::Authentication{index});
    if (out.size() != sealed.size() - kTagLen) std::abort();
    switch (open_fast(nonce, ad, sealed, out)) {
      case Opened::Yes:
        return {};
      case Opened::Refused:
        // libcrypto writes plaintext before the tag is checked, so out already holds unverified
        // bytes that must not reach the caller. When opening in place this erases the sealed bytes
        // as well.
        sodium_memzero(out.data(), out.size());
        return std::unexpected(blob_error::Authentication{index});
      case Opened::Unavailable:
        break;
    }
    unsigned long long out_len = 0;
    // libsodium compares the tag in constant time, and opens in place as well.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(),
                                                   sealed.size(), ad, sizeof ad, nonce,
                                                   keys_) != 0) {
      return std::unexpected(blob_error::Authentication{index});
    }
    return {};
  }

 private:
  // Fills 24 bytes of nonce and 21 of associated data, which the callers' arrays must have room
  // for. The index is big-endian: a last chunk 258 ends the nonce with 0, 0, 1, 2, 1. Since index
  // and last flag are part of the nonce, a chunk moved elsewhere, or a blob cut off after a whole
  // chunk, fails its tag check.
  static std::optional<BlobError> nonce_and_ad(const BlobHeader& header, std::uint32_t index,
                                               bool last, std::uint8_t* nonce, std::uint8_t* ad) {
    // The prefix in the header has a variable length; both copies below read exactly 19 bytes of
    // it.
    if (header.nonce_prefix.size() != kPrefixLen) {
      return blob_error::InvalidNoncePrefix{kPrefixLen, header.nonce_prefix.size()};
    }
    std::memcpy(nonce, header.nonce_prefix.data(), kPrefixLen);
    nonce[19] = static_cast<std::uint8_t>(index >> 24);
    nonce[20] = static_cast<std::uint8_t>(index >> 16);
    nonce[21] = static_cast<std::uint8_t>(index >> 8);
    nonce[22] = static_cast<std::uint8_t>(index);
    nonce[23] = last ? 1 : 0;
    // Version and cipher id are not in the nonce, so only the associated data ties them to the
    // tag.
    ad[0] = header.version;
    ad[1] = static_cast<std::uint8_t>(header.cipher_id);
    std::memcpy(ad + 2, header.nonce_prefix.data(), kPrefixLen);
    return std::nullopt;
  }

  // Fetched once, on first use; threads arriving meanwhile wait for the static's initialisation. A
  // failed fetch is kept too: the null stays for the life of the process, and every chunk then
  // goes through libsodium.
  static EVP_CIPHER* libcrypto_aead() {
    // No clean-up at exit: a blocking thread may still be sealing while the process ends.
    static EVP_CIPHER* const aead = [] {
      // Must precede the fetch, which would otherwise initialise the library with its exit
      // handler.
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
      return EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    }();
    return aead;
  }

  // XChaCha20's HChaCha20 subkey of the nonce's first 16 bytes, and the IETF nonce of four zero
  // bytes and its last 8; the subkey is wiped when done with.
  struct IetfKey {
    IetfKey(const std::uint8_t* key, const std::uint8_t* nonce) {
      crypto_core_hchacha20(subkey, nonce, key, nullptr);
      // Nonce bytes 16 to 23 are the last 3 prefix bytes, the index and the last flag. Within a
      // blob the subkey thus stays the same and only the iv changes from chunk to chunk.
      std::memcpy(iv + 4, nonce + 16, 8);
    }
    ~IetfKey() { sodium_memzero(subkey, sizeof subkey); }
    IetfKey(const IetfKey&) = delete;
    IetfKey& operator=(const IetfKey&) = delete;
    std::uint8_t subkey[crypto_core_hchacha20_OUTPUTBYTES];
    std::uint8_t iv[12] = {};
  };

  // Refused is a final verdict on the tag; Unavailable means no verdict was reached, so another
  // library may still try.
  enum class Opened { Yes, Refused, Unavailable };

  // Opening through libcrypto, as sealing below. Its tag check compares in constant time; a
  // refused chunk's output is wiped by the caller. Unavailable: libsodium opens it.
  Opened open_fast(const std::uint8_t* nonce, const std::uint8_t* ad, std::span<const std::uint8_t> sealed,
                   std::span<std::uint8_t> out) const {
    EVP_CIPHER* aead = libcrypto_aead();
    const std::size_t n = sealed.size() - kTagLen;
    // EVP lengths are int, so a longer chunk is left to libsodium.
    if (aead == nullptr || n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return Opened::Unavailable;
    IetfKey k(keys_, nonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    std::uint8_t tag[kTagLen];
    // Copied because the ctrl call takes a non-const pointer.
    std::memcpy(tag, sealed.data() + n, kTagLen);
    Opened result = Opened::Unavailable;
    // A null output pointer marks the bytes as associated data, which must go in before the
    // ciphertext. An empty chunk skips the second update and is judged by its tag alone.
    if (ctx != nullptr && EVP_DecryptInit_ex2(ctx, aead, k.subkey, k.iv, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, ad, static_cast<int>(2 + kPrefixLen)) == 1 &&
        (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1)) {
      // Every step before the tag check worked, so a failing final step is the tag's.
      result = EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1 ? Opened::Yes : Opened::Refused;
    }
    // Accepts null, so a failed allocation needs no branch of its own.
    EVP_CIPHER_CTX_free(ctx);
    return result;
  }

  // The same construction as libsodium's XChaCha20-Poly1305 (the HChaCha20 subkey of the
  // nonce's first 16 bytes, then the IETF ChaCha20-Poly1305 under four zero bytes and its last
  // 8), its AEAD pass through libcrypto, whose vector code seals about three times as fast on
  // this kind of machine. False when libcrypto fails: the caller then seals with libsodium.
  bool seal_fast(const std::uint8_t* nonce, const std::uint8_t* ad, std::span<const std::uint8_t> plaintext,
                 std::span<std::uint8_t> out) const {
    EVP_CIPHER* aead = libcrypto_aead();
    if (aead == nullptr || plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return false;
    IetfKey k(keys_, nonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The chain stops at the first failure. The tag exists only after the final step, so it is
    // fetched last and put behind the ciphertext: at offsets 100 to 115 for a 100-byte chunk.
    bool ok = ctx != nullptr && EVP_EncryptInit_ex2(ctx, aead, k.subkey, k.iv, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, ad, static_cast<int>(2 + kPrefixLen)) == 1 &&
              (plaintext.empty() || EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                                      static_cast<int>(plaintext.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                                  out.data() + plaintext.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);  // clears the key it held
    return ok;
  }

  // The cipher key, then the nonce-prefix key.
  std::uint8_t keys_[64];
};

}  // namespace

std::shared_ptr<const Cipher> make_none_cipher() { return std::make_shared<NoneCipher>(); }

std::shared_ptr<const Cipher> make_xchacha_cipher(const CipherKey& cipher_key,
                                                  const CipherKey& nonce_prefix_key) {
  // Repeated calls are fine: it returns 1 when already initialised, and only a negative result is
  // a failure. Callers get null then.
  if (sodium_init() < 0) return nullptr;  // cannot happen once libsodium is linked
  return std::make_shared<XChaChaCipher>(cipher_key, nonce_prefix_key);
}

// A new CipherId needs its own branch here, or it would get the copying cipher, which ignores both
// keys.
std::shared_ptr<const Cipher> make_cipher(CipherId id, const CipherKey& cipher_key,
                                          const CipherKey& nonce_prefix_key) {
  if (id == CipherId::XChaCha20Poly1305) return make_xchacha_cipher(cipher_key, nonce_prefix_key);
  return make_none_cipher();
}

}  // namespace brennoak::core
