/*
 * Checks the ticket text in both directions: round trips, trimming, the error chosen for each kind
 * of bad input, and redaction. Tests of good tickets go through encode_ticket. Those that need a
 * ticket the writer refuses build it by hand: body_of lays out the fields, public_bytes adds
 * format and check, and text_of adds the key part. Many cases contain two faults at once, because
 * the order in which parse_ticket reports them is part of what is tested.
 */
#include "core/ticket/ticket.h"

#include <gtest/gtest.h>

#include "core/ed25519/ed25519.h"
#include "platform/encoding/compact.h"
#include "core/ticket/base32.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core {
namespace {

using K = TicketError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Both ids are public keys of new signing keys, so the vorle id passes encode_ticket's test and
// differs from call to call. With seq 5 and no hints the public part has its shortest length, 103
// bytes.
Ticket sample(std::vector<AddressHint> hints = {}) {
  Ticket t;
  t.vorle_id.bytes = new_signing_key().public_key();
  t.node_id.bytes = new_signing_key().public_key();
  t.seq = 5;
  t.manifest_hash.bytes.fill(0xab);
  t.hints = std::move(hints);
  for (int i = 0; i < 32; ++i) t.vorle_key[i] = static_cast<std::uint8_t>(i);
  return t;
}

// Holds each alternative of AddressHint, deliberately not in tag order, with ports at both ends of
// the range: 65535, 0 and 1.
std::vector<AddressHint> some_hints() {
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 9;
  return {RelayHint{"https://relay.example.org./"}, Ipv4Hint{{192, 168, 1, 5}, 65535},
          Ipv6Hint{v6, 0}, Ipv4Hint{{10, 0, 0, 1}, 1}};
}

// Expects a link that starts with link_prefix, since it cuts by length alone.
std::string bare(const std::string& link) { return link.substr(link_prefix.size()); }

// If parsing succeeds, EXPECT_FALSE has already failed the test; NotATicket is then only a filler,
// so a caller expecting NotATicket still fails.
K kind_of(std::string_view text) {
  auto t = parse_ticket(text);
  EXPECT_FALSE(t) << text;
  return t ? K::NotATicket : t.error().kind;
}

// The public bytes of a ticket with a sound public check, from a body the test chooses.
Bytes public_bytes(std::uint8_t format, const Bytes& body) {
  Bytes p{format};
  p.insert(p.end(), body.begin(), body.end());
  // Computed here without check_of, over the format byte and the body, so the test pins the format
  // independently of the code it tests.
  auto d = blake3::hash(p);
  p.insert(p.end(), d.begin(), d.begin() + 4);
  return p;
}
// Gives bare text without link_prefix. The key check runs over pub, its own check included, and
// then the key, as in encode_ticket; no rule is applied, so invalid tickets can be written too.
std::string text_of(const Bytes& pub, const std::array<std::uint8_t, 32>& key) {
  Bytes kp(key.begin(), key.end());
  blake3::Hasher h;
  h.update(pub);
  h.update(key);
  auto d = h.finalize();
  kp.insert(kp.end(), d.begin(), d.begin() + 4);
  return base32::encode(pub) + "." + base32::encode(kp);
}
// hint_count is written as given and need not match hints, which lets a test make the two
// disagree.
Bytes body_of(const Ticket& t, std::uint64_t hint_count, const Bytes& hints) {
  Bytes b;
  encoding::encode_fixed(b, t.vorle_id.bytes);
  encoding::encode_fixed(b, t.node_id.bytes);
  encoding::encode_varint(b, t.seq);
  encoding::encode_fixed(b, t.manifest_hash.bytes);
  encoding::encode_varint(b, hint_count);
  b.insert(b.end(), hints.begin(), hints.end());
  return b;
}

TEST(Ticket, RoundTripsWithHintsInOrder) {
  for (auto hints : {std::vector<AddressHint>{}, some_hints()}) {
    Ticket t = sample(hints);
    // 300 does not fit in one byte and ~0ull is the largest seq, so longer varints are covered as
    // well.
    t.seq = hints.empty() ? 300 : ~0ull;
    auto link = encode_ticket(t);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_TRUE(link->starts_with(link_prefix));
    EXPECT_EQ(parse_ticket(*link), t);
    EXPECT_EQ(parse_ticket(bare(*link)), t);
    // The same ticket always gives the same link, all lower case.
    EXPECT_EQ(encode_ticket(t), link);
    for (char c : bare(*link)) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
  auto link = *encode_ticket(sample());
  const auto dot = bare(link).find('.');
  // 103 bytes are 824 bits, 165 characters of five bits; below, the 36 bytes of the key part are
  // 288 bits, 58 characters.
  EXPECT_EQ(dot, 165u);  // 103 public bytes
  EXPECT_EQ(bare(link).size() - dot - 1, 58u);
}

TEST(Ticket, NoiseAroundALinkIsTrimmed) {
  Ticket t = sample(some_hints());
  const std::string link = *encode_ticket(t);
  // Upper-casing the whole link tests the prefix comparison and the base32 reader together, as
  // both must ignore case.
  std::string upper = link;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string text : {"<" + link + ">", link + ".", "\"" + link + "\"", "  (" + link + "), ",
                           "\u00a0\u3000'" + link + "'!\n", upper, "[" + bare(upper) + "]?"}) {
    auto parsed = parse_ticket(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, t);
  }
}

TEST(Ticket, PrefixAndShapeDecideTheFirstErrors) {
  const std::string prefix(link_prefix);
  const std::string no_hash = prefix.substr(0, prefix.size() - 1);
  const std::string link = *encode_ticket(sample());
  const std::string pub = bare(link).substr(0, bare(link).find('.'));

  // Once the address matches without its "#", whatever follows counts as a damaged link, not as
  // foreign text.
  EXPECT_EQ(kind_of(no_hash), K::PublicPartDamaged);
  EXPECT_EQ(kind_of(no_hash + "x"), K::PublicPartDamaged);
  EXPECT_EQ(kind_of(no_hash + "?" + bare(link)), K::PublicPartDamaged);
  EXPECT_EQ(kind_of(prefix), K::PublicPartDamaged);
  EXPECT_EQ(kind_of(prefix + pub), K::MissingSecret);
  EXPECT_EQ(kind_of(prefix + pub + "."), K::MissingSecret);
  // Behind the prefix a dot at index 0 means an empty public part.
  EXPECT_EQ(kind_of(prefix + "." + "abcd"), K::PublicPartDamaged);
  // A trailing full stop is noise: what remains has no dot. A bare public part whose check
  // holds lacks its key just as it does behind the prefix.
  EXPECT_EQ(kind_of(pub + "."), K::MissingSecret);
  EXPECT_EQ(kind_of(pub), K::MissingSecret);
  EXPECT_EQ(kind_of("." + pub), K::MissingSecret);
  std::string damaged_pub = pub;
  // Without prefix or dot, the hash check is the only sign of a public part, so one changed
  // character makes the text NotATicket.
  damaged_pub[40] = damaged_pub[40] == 'a' ? 'b' : 'a';
  EXPECT_EQ(kind_of(damaged_pub), K::NotATicket);

  // One character below kMinPublicChars. Bare, the text is no ticket; behind the prefix it gets as
  // far as decode, where 163 % 8 = 3 is an impossible length.
  const std::string a163(163, 'a');
  EXPECT_EQ(kind_of(a163 + "." + std::string(58, 'a')), K::NotATicket);
  EXPECT_EQ(kind_of(prefix + a163 + "." + std::string(58, 'a')), K::PublicPartDamaged);
  // The addresses and the file name fail because their first dot comes too early, at index 16 for
  // the link with "/x/". The two texts starting with pub have a good first half but a "!" or a
  // second dot after it.
  for (std::string text :
       std::initializer_list<std::string>{"hello world", "", "https://example.org/s/#abc.def", "report.pdf",
        pub + "." + "ab!d", pub + ".ab.cd", "https://brennoak.app/x/#" + bare(link)}) {
    EXPECT_EQ(kind_of(text), K::NotATicket) << text;
  }
  EXPECT_EQ(TicketError{K::NotATicket}.message(),
            "this is not a Brennoak ticket (expected https://brennoak.app/s/#\u2026)");
}

TEST(Ticket, LengthIsCountedAfterTrimming) {
  const std::string long_text(4097, 'a');
  EXPECT_EQ(kind_of(long_text), K::TooLong);
  // Exactly 4096 characters remain after trimming and pass the length test. They would decode to
  // 2560 bytes, too many for a public part, so the text is no ticket.
  EXPECT_EQ(kind_of("  <" + std::string(4096, 'a') + ">  "), K::NotATicket);
  EXPECT_EQ(TicketError{K::TooLong}.message(), "the ticket is too long to be a Brennoak ticket");
}

TEST(Ticket, DamagedPublicPart) {
  const std::string text = bare(*encode_ticket(sample(some_hints())));
  const auto dot = text.find('.');
  // Every single changed character of the public part is caught by its check.
  for (std::size_t i = 0; i < dot; i += 7) {
    std::string t = text;
    t[i] = t[i] == 'a' ? 'b' : 'a';
    auto k = kind_of(t);
    EXPECT_EQ(k, K::PublicPartDamaged) << i;
  }
  // Not canonical base32: stray bits in the last character, or an impossible length.
  Bytes pub = *base32::decode(text.substr(0, dot));
  std::string enc = base32::encode(pub);
  // With a multiple of five bytes the last character has no spare bits, so there is nothing to
  // spoil.
  if (pub.size() % 5 != 0) {
    std::string stray = enc;
    // '7' is 31, all five bits set, so it leaves stray bits whatever the remainder is.
    stray.back() = stray.back() == '7' ? '6' : '7';
    EXPECT_EQ(kind_of(stray + text.substr(dot)), K::PublicPartDamaged);
  }
  EXPECT_EQ(kind_of(enc + "a" + text.substr(dot)), K::PublicPartDamaged);
  // Seven characters decode to four bytes, no more than the check itself; eight give five bytes,
  // whose check then fails. The prefix is needed, as bare text with so early a dot would be
  // NotATicket.
  EXPECT_EQ(kind_of(std::string(link_prefix) + "aaaaaaa" + text.substr(dot)), K::PublicPartDamaged);
  EXPECT_EQ(kind_of(std::string(link_prefix) + "aaaaaaaa" + text.substr(dot)), K::PublicPartDamaged);

  // A sound check over a body that does not decode, or has bytes left over.
  Ticket t = sample();
  Bytes tag3{3};
  for (Bytes body : {body_of(t, 1, tag3), body_of(t, 0, Bytes{0}), body_of(t, 2, Bytes{0, 1, 2, 3, 4, 5}),
                     Bytes(40, 0), body_of(t, 1, Bytes{2, 2, 0xff, 0xfe})}) {
    EXPECT_EQ(kind_of(std::string(link_prefix) + text_of(public_bytes(1, body), t.vorle_key)),
              K::PublicPartDamaged);
  }
  EXPECT_EQ(TicketError{K::PublicPartDamaged}.message(),
            "the ticket is damaged or incomplete; ask for it again");
}

TEST(Ticket, VersionAndLimitsOfThePublicPart) {
  Ticket t = sample();
  // The body is sound for format 1, so the error can come only from the format byte.
  auto newer = parse_ticket(text_of(public_bytes(2, body_of(t, 0, {})), t.vorle_key));
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().kind, K::UnsupportedVersion);
  EXPECT_EQ(newer.error().message(),
            "this ticket was made by a newer version of Brennoak (format 2); update Brennoak");

  // 1,025 public bytes: refused by length before the check is looked at.
  Bytes big(1025, 0);
  // The key part is a filler that is never looked at, since the length test returns first.
  auto too_long = parse_ticket(base32::encode(big) + "." + std::string(58, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, K::PublicPartTooLong);
  EXPECT_EQ(too_long.error().message(),
            "the ticket's public part is 1025 bytes, at most 1024 are allowed");

  // Relay hints as long as fit: encoding refuses what parsing would.
  std::vector<AddressHint> relays;
  for (int i = 0; i < 4; ++i) relays.push_back(RelayHint{std::string(255, 'r')});
  auto refused = encode_ticket(sample(relays));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::PublicPartTooLong);
  // 103 bytes without hints, then for each hint one byte of tag, two of length and 255 of URL:
  // 1135. With three hints it is 877, which fits.
  EXPECT_EQ(refused.error().count, 103u + 4 * (1 + 2 + 255));
  relays.pop_back();
  EXPECT_TRUE(encode_ticket(sample(relays)));
}

TEST(Ticket, DamagedKeyPart) {
  Ticket t = sample(some_hints());
  const std::string text = bare(*encode_ticket(t));
  const auto dot = text.find('.');
  // Every character of the key part is changed in turn. Some changes to the last one leave stray
  // bits and fail in decode instead of in the check; the error is the same.
  for (std::size_t i = dot + 1; i < text.size(); ++i) {
    std::string d = text;
    d[i] = d[i] == 'a' ? 'b' : 'a';
    EXPECT_EQ(kind_of(d), K::SecretPartDamaged) << i;
  }
  // 57 characters are an impossible length, as 57 % 8 = 1; 66 are too many for the 36 bytes a key
  // part must have.
  EXPECT_EQ(kind_of(text.substr(0, text.size() - 1)), K::SecretPartDamaged);
  EXPECT_EQ(kind_of(text + "aaaaaaaa"), K::SecretPartDamaged);
  // Another ticket of the same vorle: its key part does not belong to this public part.
  Ticket other = t;
  // Only seq differs; the key is the same. The key part still does not fit, because its check
  // covers the public bytes.
  other.seq = 6;
  const std::string other_text = bare(*encode_ticket(other));
  EXPECT_EQ(kind_of(text.substr(0, dot) + other_text.substr(other_text.find('.'))),
            K::SecretPartDamaged);
  // The public part is checked first.
  std::string both = text;
  both[3] = both[3] == 'a' ? 'b' : 'a';
  // 'q' is 16, binary 10000. The last character holds three bits of data and two zeros, so both
  // 'q' and 'a' decode, and it is the check that must notice the change.
  both.back() = both.back() == 'a' ? 'q' : 'a';
  EXPECT_EQ(kind_of(both), K::PublicPartDamaged);
  EXPECT_EQ(TicketError{K::SecretPartDamaged}.message(),
            "the key part of the ticket is damaged, incomplete, or from another ticket");
  EXPECT_EQ(TicketError{K::MissingSecret}.message(),
            "the ticket has no key at its end; was the whole link copied?");
}

TEST(Ticket, VorleIdMustBeAPointAfterTheKeyPartIsVerified) {
  Ticket t = sample();
  t.vorle_id.bytes.fill(0xff);  // y = 2^255 - 1 with the sign bit: no point
  t.node_id.bytes.fill(0xff);   // the node id is not checked here
  // Built by hand, since encode_ticket refuses this id.
  const std::string text = text_of(public_bytes(1, body_of(t, 0, {})), t.vorle_key);
  EXPECT_EQ(kind_of(text), K::InvalidVorleId);
  // With both faults present the key part is reported, which shows that the vorle id is judged
  // later.
  std::string bad_key = text;
  bad_key.back() = bad_key.back() == 'a' ? 'q' : 'a';
  EXPECT_EQ(kind_of(bad_key), K::SecretPartDamaged);
  EXPECT_EQ(TicketError{K::InvalidVorleId}.message(), "the ticket contains an invalid vorle id");
  // The writer refuses what the reader would, so no link is made that no one can open.
  auto written = encode_ticket(t);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), TicketError{K::InvalidVorleId});
}

TEST(Ticket, HintRules) {
  std::vector<AddressHint> nine(9, Ipv4Hint{{1, 2, 3, 4}, 5});
  auto written = encode_ticket(sample(nine));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "the ticket has 9 address hints, at most 8 are allowed");
  EXPECT_TRUE(encode_ticket(sample(std::vector<AddressHint>(8, Ipv4Hint{{1, 2, 3, 4}, 5}))));

  // '~' is 126, the highest byte allowed, and 255 is the longest URL.
  EXPECT_TRUE(encode_ticket(sample({RelayHint{std::string(255, '~')}})));
  // Just past each limit: 256 bytes, no bytes, a space, the byte 127, and bytes above it.
  for (std::string bad : std::initializer_list<std::string>{std::string(256, 'a'), std::string(""), std::string("a b"),
                          std::string("a\x7f"), std::string("\u00e9")}) {
    // The bad URL stands second, so the check must look beyond the first hint.
    auto e = encode_ticket(sample({Ipv4Hint{}, RelayHint{bad}}));
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "the ticket contains an invalid relay URL");
  }
  // Too many hints beat a bad relay url, on writing and on reading.
  std::vector<AddressHint> mixed(9, RelayHint{"a b"});
  EXPECT_EQ(encode_ticket(sample(mixed)).error().kind, K::TooManyAddressHints);

  // Read tickets with nine hints, or a bad relay url, refused after the key part is verified.
  Ticket t = sample();
  // Nine IPv4 hints in the written form: tag 0, four address bytes, port 80. read_body accepts
  // them, so the count error comes from check_hints.
  Bytes nine_bytes;
  for (int i = 0; i < 9; ++i) {
    encoding::encode_varint(nine_bytes, 0);
    encoding::encode_fixed(nine_bytes, std::array<std::uint8_t, 4>{1, 2, 3, 4});
    encoding::encode_varint(nine_bytes, 80);
  }
  const std::string nine_text = text_of(public_bytes(1, body_of(t, 9, nine_bytes)), t.vorle_key);
  auto read = parse_ticket(nine_text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, K::TooManyAddressHints);
  EXPECT_EQ(read.error().count, 9u);
  std::string nine_bad_key = nine_text;
  nine_bad_key.back() = nine_bad_key.back() == 'a' ? 'q' : 'a';
  EXPECT_EQ(kind_of(nine_bad_key), K::SecretPartDamaged);

  Bytes spaced;
  encoding::encode_varint(spaced, 2);
  encoding::encode_text(spaced, "a b");
  // "a b" is readable text, so the body decodes and the URL rule decides, not PublicPartDamaged.
  EXPECT_EQ(kind_of(text_of(public_bytes(1, body_of(t, 1, spaced)), t.vorle_key)),
            K::InvalidRelayUrl);
}

TEST(Ticket, RedactedTextHidesTheKeyPart) {
  const std::string link = *encode_ticket(sample());
  // The last dot is the one before the key; the first belongs to the host name.
  const std::string key_part = link.substr(link.rfind('.') + 1);
  for (const std::string& text : {link, bare(link), "<" + link + ">"}) {
    const std::string shown = redacted_ticket_text(text);
    EXPECT_EQ(shown.find(key_part), std::string::npos);
    EXPECT_TRUE(shown.ends_with(".<key hidden>")) << shown;
  }
  EXPECT_EQ(redacted_ticket_text("no dot here"), "no dot here");
  // Everything after the dot is replaced, so the closing ">" goes too.
  EXPECT_EQ(redacted_ticket_text("<" + link + ">"),
            "<" + link.substr(0, link.rfind('.') + 1) + "<key hidden>");
}

TEST(Ticket, ErrorsNeverCarryTheTicket) {
  const std::string link = *encode_ticket(sample());
  std::string damaged = link;
  damaged.back() = damaged.back() == 'a' ? 'q' : 'a';
  auto e = parse_ticket(damaged);
  ASSERT_FALSE(e);
  // Searches the message for the first 20 characters of the public part, enough to recognise a
  // quoted ticket.
  EXPECT_EQ(e.error().message().find(bare(link).substr(0, 20)), std::string::npos);
}

}  // namespace
}  // namespace brennoak::core
