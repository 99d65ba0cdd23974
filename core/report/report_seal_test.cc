/*
 * Tests sealing and opening of reports from both sides: what seal_report makes must open to the
 * same report, and what it would refuse must be refused by open_report too. For the second half
 * the fixture builds sealed bytes by hand, first signing a body and then encrypting it, so that a
 * test can spoil one layer while the others stay valid. The expected error then shows which check
 * stopped the report, and so pins the order of the checks.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/report/report.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core::report_seal_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = ReportError::Kind;

// Pinned: owners and readers of every version must derive the same key.
constexpr std::string_view kKeyContext = "brennoak 2024-05-01 reader report sealing key, v1";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The test framework builds a new fixture for each test, so the reader and the vorle are fresh
// each time, while the vorle key is the same fixed pattern.
struct Fixture : ::testing::Test {
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  SigningKey reader = new_signing_key();
  VorleId vorle{new_signing_key().public_key()};
  std::array<std::uint8_t, 32> key{};
  Fixture() {
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  }

  // The smallest kind of body, 6 bytes, on which the sizes expected below are based.
  static Report basic() {
    Report r;
    r.counter = 1;
    r.seq = 1;
    r.state = ReportState::up_to_date();
    r.everything = true;
    r.kind = ComputerKind::Linux;
    return r;
  }

  // Seals any plaintext the way a sender does, to present the owner with what seal_report
  // would never make.
  Bytes seal_plaintext(const Bytes& plaintext, const VorleId& id) const {
    // The key, layout and associated data are rebuilt here instead of shared with the sealing
    // code, so a change of format there makes these tests fail.
    auto k = blake3::derive_key(kKeyContext, key);
    Bytes out(1 + 24 + plaintext.size() + 16);
    out[0] = 1;
    randombytes_buf(out.data() + 1, 24);
    std::array<std::uint8_t, 33> ad{};
    ad[0] = 1;
    std::copy(id.bytes.begin(), id.bytes.end(), ad.begin() + 1);
    unsigned long long n = 0;
    // The ciphertext starts at 25, after the version byte and the 24-byte nonce; the tag follows
    // it.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &n, plaintext.data(),
                                               plaintext.size(), ad.data(), ad.size(), nullptr,
                                               out.data() + 1, k.data());
    return out;
  }
  // Always signs for the fixture's own vorle, whatever id the result is later sealed under.
  Bytes signed_plaintext(const Bytes& body) const {
    auto sig = reader.sign(report_signed_message(vorle, body));
    auto pk = reader.public_key();
    Bytes p(pk.begin(), pk.end());
    p.insert(p.end(), sig.begin(), sig.end());
    p.insert(p.end(), body.begin(), body.end());
    return p;
  }
};

TEST_F(Fixture, SealsAndOpens) {
  auto sealed = seal_report(basic(), reader, vorle, key);
  ASSERT_TRUE(sealed);
  // 1 version + 24 nonce + 96 id and signature + 6 body + 16 tag = 143.
  EXPECT_EQ(sealed->size(), 143u);
  EXPECT_EQ((*sealed)[0], 1);
  auto opened = open_report(*sealed, vorle, key);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->reader_id, reader.public_key());
  EXPECT_EQ(opened->report, basic());

  // Fresh nonces: two seals differ and both open.
  auto again = seal_report(basic(), reader, vorle, key);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(open_report(*again, vorle, key)->report, basic());
}

TEST_F(Fixture, LargestReportFitsWithRoomToSpare) {
  Report r = basic();
  r.counter = ~0ull;
  r.seq = ~0ull;
  r.state = ReportState::downloading(99);
  // Forty characters of four bytes each, 160 bytes in all: the name limit counts characters, not
  // bytes.
  r.name = repeat("\U0001F600", 40);
  auto sealed = seal_report(r, reader, vorle, key);
  ASSERT_TRUE(sealed);
  // The body takes 187 bytes: 10 each for counter and seq, 2 for state and percent, 1 each for
  // everything, kind and option marker, 2 for the name length and 160 for the name. With 41 bytes
  // of envelope and 96 of id and signature that makes 324.
  EXPECT_EQ(sealed->size(), 324u);
  EXPECT_EQ(open_report(*sealed, vorle, key)->report, r);
}

TEST_F(Fixture, SealRefusesWhatOpenWouldRefuse) {
  Report r = basic();
  r.state = ReportState::downloading(100);
  EXPECT_EQ(seal_report(r, reader, vorle, key).error(), ReportError{K::Malformed});
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{repeat("a", 40), true}, {repeat("a", 41), false}, {" " + repeat("a", 40), false},
               {"   ", false},          {"Ann\u200b", false},     {"", false}};
  for (const Case& c : cases) {
    Report n = basic();
    n.name = c.name;
    auto sealed = seal_report(n, reader, vorle, key);
    if (c.ok) {
      ASSERT_TRUE(sealed) << c.name;
      // Also shows that an accepted name comes back unchanged, neither trimmed nor rewritten.
      EXPECT_EQ(open_report(*sealed, vorle, key)->report.name, c.name);
    } else {
      EXPECT_EQ(sealed.error(), ReportError{K::BadName}) << c.name;
    }
  }
}

TEST_F(Fixture, EveryChangedByteIsRefused) {
  auto sealed = *seal_report(basic(), reader, vorle, key);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto bytes = sealed;
    // Byte 0 turns from 1 into 0x41 and fails the version check. Bytes 1 to 24 are the nonce, 25
    // to 126 the ciphertext and 127 to 142 the tag; a change in any of them fails authentication.
    bytes[i] ^= 0x40;
    auto opened = open_report(bytes, vorle, key);
    ASSERT_FALSE(opened) << i;
    EXPECT_EQ(opened.error(), ReportError{i == 0 ? K::UnknownVersion : K::DoesNotOpen}) << i;
  }
}

TEST_F(Fixture, AnotherVorleOrKeyDoesNotOpen) {
  auto sealed = *seal_report(basic(), reader, vorle, key);
  VorleId other{new_signing_key().public_key()};
  // Same vorle key, another vorle id: the associated data differs.
  EXPECT_EQ(open_report(sealed, other, key).error(), ReportError{K::DoesNotOpen});
  auto other_key = key;
  // A single flipped bit in the vorle key already gives an unrelated report key.
  other_key[0] ^= 1;
  EXPECT_EQ(open_report(sealed, vorle, other_key).error(), ReportError{K::DoesNotOpen});
  EXPECT_EQ(ReportError{K::DoesNotOpen}.message(), "a report does not open with this vorle's key");
}

TEST_F(Fixture, LengthLimits) {
  // 41 bytes is the least a sealed report can have, so 40 fail on length, while 41 get as far as
  // decryption and fail there.
  EXPECT_EQ(open_report(Bytes(40, 1), vorle, key).error(), ReportError{K::Malformed});
  EXPECT_EQ(open_report(Bytes(41, 1), vorle, key).error(), ReportError{K::DoesNotOpen});
  auto too_long = open_report(Bytes(481, 1), vorle, key);
  EXPECT_EQ(too_long.error(), ReportError{K::TooLong});
  EXPECT_EQ(too_long.error().message(), "a report is longer than 512 bytes");
  // The same wrong version byte gives two different errors because length is checked before
  // version.
  EXPECT_EQ(open_report(Bytes(481, 2), vorle, key).error(), ReportError{K::TooLong});
  EXPECT_EQ(open_report(Bytes(100, 2), vorle, key).error(), ReportError{K::UnknownVersion});
  // A plaintext too short to hold the reader id and the signature.
  EXPECT_EQ(open_report(seal_plaintext(Bytes(95, 0), vorle), vorle, key).error(),
            ReportError{K::Malformed});
}

// Each bad plaintext here is sealed with the right key, so decryption succeeds and the error must
// come from a later check.
TEST_F(Fixture, OpenChecksSignatureThenBody) {
  auto body = encode_report_body(basic());
  EXPECT_EQ(open_report(seal_plaintext(signed_plaintext(body), vorle), vorle, key)->report,
            basic());

  // A reader id that is no curve point.
  auto p = signed_plaintext(body);
  // Overwrites just the 32 bytes of the reader id; the signature and body stay as they were.
  p[0] = 0xed;
  std::fill(p.begin() + 1, p.begin() + 31, 0xff);
  p[31] = 0x7f;
  EXPECT_EQ(open_report(seal_plaintext(p, vorle), vorle, key).error(), ReportError{K::BadSignature});
  // A signature over another vorle's message.
  auto q = signed_plaintext(body);
  auto foreign = reader.sign(report_signed_message(VorleId{new_signing_key().public_key()}, body));
  // The signature lies at offset 32, right after the id. The id is genuine here, so it is the
  // verification itself that fails.
  std::copy(foreign.begin(), foreign.end(), q.begin() + 32);
  EXPECT_EQ(open_report(seal_plaintext(q, vorle), vorle, key).error(), ReportError{K::BadSignature});

  // Well signed, but what seal_report would refuse.
  Report hundred = basic();
  // The encoder takes 100 without complaint, so the range has to be enforced when opening.
  hundred.state = ReportState::downloading(100);
  EXPECT_EQ(open_report(seal_plaintext(signed_plaintext(encode_report_body(hundred)), vorle), vorle,
                        key)
                .error(),
            ReportError{K::Malformed});
  Report long_name = basic();
  long_name.name = repeat("a", 41);
  EXPECT_EQ(open_report(seal_plaintext(signed_plaintext(encode_report_body(long_name)), vorle),
                        vorle, key)
                .error(),
            ReportError{K::BadName});
  // The extra byte is signed along with the rest, so the signature holds and the decoder has to
  // notice the leftover.
  auto trailing = body;
  trailing.push_back(0);
  EXPECT_EQ(open_report(seal_plaintext(signed_plaintext(trailing), vorle), vorle, key).error(),
            ReportError{K::Malformed});
}

}  // namespace
}  // namespace brennoak::core::report_seal_test
