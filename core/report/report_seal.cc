// Sealing and opening of reports; the report key is derived from the vorle key each time and
// wiped once used.
#include <sodium.h>

#include "core/names/names.h"
#include "core/report/report.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core {
namespace {

// 49 bytes, distinct from every other context of the system.
constexpr std::string_view kReportKeyContext = "brennoak 2024-05-01 reader report sealing key, v1";
// An edit that changes the length stops the build; one that keeps it is caught by the seal tests,
// which hold their own copy of the text.
static_assert(kReportKeyContext.size() == 49);

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);
// Version byte, nonce and tag around an empty plaintext: 1 + 24 + 16 = 41 bytes.
constexpr std::size_t kMinSealed = 1 + kNonceBytes + kTagBytes;
// The reader id (32) and signature (64) that stand before the body in the plaintext.
constexpr std::size_t kSignedHeader = 32 + 64;

std::unexpected<ReportError> fail(ReportError::Kind kind) {
  return std::unexpected(ReportError{kind});
}

// The report key, wiped when it goes.
struct ReportKey {
  explicit ReportKey(std::span<const std::uint8_t, 32> vorle_key)
      : bytes(blake3::derive_key(kReportKeyContext, vorle_key)) {}
  // sodium_memzero is used because a plain memset of dying memory may be optimised away.
  ~ReportKey() { sodium_memzero(bytes.data(), bytes.size()); }
  blake3::Digest bytes;
};

// The leading 1 and the vorle id are authenticated but not sent again, so a report sealed for one
// vorle does not decrypt under another's id.
std::array<std::uint8_t, 33> associated_data(const VorleId& vorle_id) {
  std::array<std::uint8_t, 33> ad{};
  ad[0] = 1;
  std::copy(vorle_id.bytes.begin(), vorle_id.bytes.end(), ad.begin() + 1);
  return ad;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ReportError> seal_report(
    const Report& report, const SigningKey& reader_key, const VorleId& vorle_id,
    std::span<const std::uint8_t, 32> vorle_key) {
  // Calling this again after the first success is harmless: it then returns 1, and only a negative
  // result is a failure.
  if (sodium_init() < 0) return fail(ReportError::Kind::Malformed);
  if (report.state.kind == ReportState::Kind::Downloading && report.state.percent >= 100)
    return fail(ReportError::Kind::Malformed);
  if (report.name && !valid_reader_name(*report.name)) return fail(ReportError::Kind::BadName);

  const std::vector<std::uint8_t> body = encode_report_body(report);
  // The signed message takes in the vorle id as well as the body, so the signature does not carry
  // over to another vorle.
  const SignatureBytes signature = reader_key.sign(report_signed_message(vorle_id, body));
  std::vector<std::uint8_t> plaintext;
  // With the full size reserved, the inserts never reallocate and leave stray copies behind, so
  // the wipe below reaches the whole buffer.
  plaintext.reserve(kSignedHeader + body.size());
  const PublicKeyBytes reader_id = reader_key.public_key();
  plaintext.insert(plaintext.end(), reader_id.begin(), reader_id.end());
  plaintext.insert(plaintext.end(), signature.begin(), signature.end());
  plaintext.insert(plaintext.end(), body.begin(), body.end());

  // A 6-byte body gives a plaintext of 96 + 6 = 102 bytes and an output of 1 + 24 + 102 + 16 =
  // 143.
  std::vector<std::uint8_t> out(1 + kNonceBytes + plaintext.size() + kTagBytes);
  out[0] = 1;
  // A nonce must not repeat under one key, and the key is the same for each report of a vorle; 24
  // random bytes make a repeat negligible.
  randombytes_buf(out.data() + 1, kNonceBytes);
  const auto ad = associated_data(vorle_id);
  unsigned long long written = 0;
  {
    // The inner scope ends the key's life, and so wipes it, as soon as the call is done.
    const ReportKey key(vorle_key);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonceBytes, &written,
                                               plaintext.data(), plaintext.size(), ad.data(),
                                               ad.size(), nullptr, out.data() + 1,
                                               key.bytes.data());
  }
  sodium_memzero(plaintext.data(), plaintext.size());
  out.resize(1 + kNonceBytes + written);
  if (out.size() > kMaxSealedReportBytes) return fail(ReportError::Kind::TooLong);
  return out;
}

std::expected<OpenedReport, ReportError> open_report(std::span<const std::uint8_t> sealed,
                                                     const VorleId& vorle_id,
                                                     std::span<const std::uint8_t, 32> vorle_key) {
  // Length is checked first, which keeps the read of sealed[0] and the subtractions below in range
  // even for empty input.
  if (sealed.size() > kMaxSealedReportBytes) return fail(ReportError::Kind::TooLong);
  if (sealed.size() < kMinSealed) return fail(ReportError::Kind::Malformed);
  if (sealed[0] != 1) return fail(ReportError::Kind::UnknownVersion);
  if (sodium_init() < 0) return fail(ReportError::Kind::DoesNotOpen);

  const auto ad = associated_data(vorle_id);
  // For 143 sealed bytes this is 118, of which 102 are plaintext and 16 the tag.
  const std::size_t cipher_len = sealed.size() - 1 - kNonceBytes;
  std::vector<std::uint8_t> plaintext(cipher_len - kTagBytes);
  unsigned long long plain_len = 0;
  int rc;
  {
    const ReportKey key(vorle_key);
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plaintext.data(), &plain_len, nullptr, sealed.data() + 1 + kNonceBytes, cipher_len,
        ad.data(), ad.size(), sealed.data() + 1, key.bytes.data());
  }
  // A wrong key, another vorle id and altered bytes all end here and cannot be told apart.
  if (rc != 0) return fail(ReportError::Kind::DoesNotOpen);
  plaintext.resize(plain_len);
  if (plaintext.size() < kSignedHeader) return fail(ReportError::Kind::Malformed);

  OpenedReport out;
  std::copy_n(plaintext.begin(), 32, out.reader_id.begin());
  if (!decodes_to_point(out.reader_id)) return fail(ReportError::Kind::BadSignature);
  const std::span<const std::uint8_t> all(plaintext);
  const auto body = all.subspan(kSignedHeader);
  // The body is decoded only after its signature holds, so the parser sees nothing unsigned.
  if (!verify_strict(out.reader_id, report_signed_message(vorle_id, body),
                     all.subspan<32, 64>()))
    return fail(ReportError::Kind::BadSignature);

  auto report = decode_report_body(body);
  if (!report) return std::unexpected(report.error());
  // A valid signature proves who made the report, not that its values are in range, so the limits
  // of seal_report are applied again.
  if (report->state.kind == ReportState::Kind::Downloading && report->state.percent >= 100)
    return fail(ReportError::Kind::Malformed);
  if (report->name && !valid_reader_name(*report->name)) return fail(ReportError::Kind::BadName);
  out.report = std::move(*report);
  return out;
}

}  // namespace brennoak::core
