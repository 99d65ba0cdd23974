/*
 * Writes a ticket as link text and reads it back: the public fields, a dot, then the key. Each
 * half ends in a four-byte hash check, and the key's check also covers the whole public half, so
 * halves of different tickets do not fit together. encode_ticket applies the hint and vorle id
 * rules before it serialises; parse_ticket applies the same rules last, once both checks hold. The
 * field order is spelled out twice, in encode_ticket and in read_body, and the two must change
 * together.
 */
#include "core/ticket/ticket.h"

#include <algorithm>
#include <cstring>

#include "core/ed25519/ed25519.h"
#include "platform/encoding/compact.h"
#include "platform/encoding/utf8.h"
#include "core/names/names.h"
#include "core/ticket/base32.h"
#include "platform/blake3/blake3.h"

namespace brennoak::core {
namespace {

constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kCheckBytes = 4;
// 36 bytes, which base32 writes as 58 characters.
constexpr std::size_t kKeyPartBytes = 32 + kCheckBytes;
// The shortest public text, 103 bytes: its dot stands at this index or later.
constexpr std::size_t kMinPublicChars = 164;
constexpr std::string_view kTrimmed = "\"'`<>()[]{}.,;:!?";

// For kinds that carry no number, so format and count stay 0. UnsupportedVersion,
// TooManyAddressHints and PublicPartTooLong are built where they arise, because their messages
// print one.
std::unexpected<TicketError> fail(TicketError::Kind kind) {
  return std::unexpected(TicketError{kind});
}

// Hashes a and then b as one stream and keeps the first four digest bytes. With b left empty this
// is the check of a alone, which is how the public part uses it.
std::array<std::uint8_t, kCheckBytes> check_of(std::span<const std::uint8_t> a,
                                               std::span<const std::uint8_t> b = {}) {
  blake3::Hasher h;
  h.update(a);
  h.update(b);
  const blake3::Digest d = h.finalize();
  std::array<std::uint8_t, kCheckBytes> out{};
  std::copy_n(d.begin(), kCheckBytes, out.begin());
  return out;
}

bool relay_url_ok(std::string_view url) {
  // The empty case needs its own test, since all_of is true for an empty range.
  if (url.empty() || url.size() > 255) return false;
  return std::all_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

std::expected<void, TicketError> check_hints(const std::vector<AddressHint>& hints) {
  // The count is tested before any URL, so nine hints with bad URLs are reported as too many.
  if (hints.size() > kMaxAddressHints) {
    TicketError e{TicketError::Kind::TooManyAddressHints};
    e.count = hints.size();
    return std::unexpected(e);
  }
  for (const AddressHint& hint : hints) {
    if (const auto* relay = std::get_if<RelayHint>(&hint); relay && !relay_url_ok(relay->url))
      return fail(TicketError::Kind::InvalidRelayUrl);
  }
  return {};
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Folds ASCII letters only, independent of the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The returned view points into storage, which must outlive it and stay unchanged. White space
// goes first, then the marks, then white space the marks enclosed: "  ( x ), " ends as "x".
std::string_view trim_noise(std::string_view text, std::string& storage) {
  storage = trim_white_space(text);
  std::string_view s = storage;
  while (!s.empty() && kTrimmed.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kTrimmed.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  storage = trim_white_space(s);
  return storage;
}

// The fields as read, not yet judged: vorle_id may be no valid id, and hints may break the limits
// on count and URL. parse_ticket tests both before it fills a Ticket.
struct Body {
  std::array<std::uint8_t, 32> vorle_id;
  std::array<std::uint8_t, 32> node_id;
  std::uint64_t seq;
  std::array<std::uint8_t, 32> manifest_hash;
  std::vector<AddressHint> hints;
};

// Any fault of the body is damage to the public part.
std::optional<Body> read_body(std::span<const std::uint8_t> body) {
  encoding::CompactReader r(body);
  Body out;
  auto vorle_id = r.array<32>();
  if (!vorle_id) return std::nullopt;
  auto node_id = r.array<32>();
  if (!node_id) return std::nullopt;
  auto seq = r.varint64();
  if (!seq) return std::nullopt;
  auto hash = r.array<32>();
  if (!hash) return std::nullopt;
  auto count = r.varint64();
  if (!count) return std::nullopt;
  out.vorle_id = *vorle_id;
  out.node_id = *node_id;
  out.seq = *seq;
  out.manifest_hash = *hash;
  // The count comes from the text, so it goes through reservable and is not used directly as a
  // capacity. The limit of 8 hints is not applied here; check_hints does that later, which gives
  // it an error of its own.
  out.hints.reserve(r.reservable(*count, sizeof(AddressHint)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Tags 0, 1 and 2 follow the order of the alternatives in AddressHint, because encode_ticket
    // writes hint.index().
    auto tag = r.variant(3);
    if (!tag) return std::nullopt;
    if (*tag == 0) {
      auto addr = r.array<4>();
      if (!addr) return std::nullopt;
      auto port = r.varint16();
      if (!port) return std::nullopt;
      out.hints.emplace_back(Ipv4Hint{*addr, *port});
    } else if (*tag == 1) {
      auto addr = r.array<16>();
      if (!addr) return std::nullopt;
      auto port = r.varint16();
      if (!port) return std::nullopt;
      out.hints.emplace_back(Ipv6Hint{*addr, *port});
    } else {
      auto url = r.text();
      if (!url) return std::nullopt;
      out.hints.emplace_back(RelayHint{std::move(*url)});
    }
  }
  // Left-over bytes are a fault, so a body cannot carry data that parsing would silently drop.
  if (r.remaining() != 0) return std::nullopt;
  return out;
}

// True for the base32 text of a public part whose check holds.
bool is_public_part(std::string_view text) {
  if (text.size() < kMinPublicChars || !std::all_of(text.begin(), text.end(), base32::is_alphabet))
    return false;
  auto pub = base32::decode(text);
  // The size must exceed kCheckBytes, or the subtraction below would leave nothing to check or
  // wrap around.
  if (!pub || pub->size() <= kCheckBytes || pub->size() > kMaxPublicPartBytes) return false;
  const std::span<const std::uint8_t> all(*pub);
  const auto check = check_of(all.first(all.size() - kCheckBytes));
  return std::equal(check.begin(), check.end(), all.end() - kCheckBytes);
}

}  // namespace

// The texts are built from fixed words, constants and the numbers in format and count, so no part
// of the input reaches a message.
std::string TicketError::message() const {
  switch (kind) {
    case Kind::NotATicket:
      return "this is not a Brennoak ticket (expected " + std::string(link_prefix) +
             "\u2026)";
    case Kind::TooLong:
      return "the ticket is too long to be a Brennoak ticket";
    case Kind::MissingSecret:
      return "the ticket has no key at its end; was the whole link copied?";
    case Kind::PublicPartDamaged:
      return "the ticket is damaged or incomplete; ask for it again";
    case Kind::SecretPartDamaged:
      return "the key part of the ticket is damaged, incomplete, or from another ticket";
    case Kind::UnsupportedVersion:
      return "this ticket was made by a newer version of Brennoak (format " +
             std::to_string(format) + "); update Brennoak";
    case Kind::InvalidVorleId:
      return "the ticket contains an invalid vorle id";
    case Kind::TooManyAddressHints:
      return "the ticket has " + std::to_string(count) + " address hints, at most " +
             std::to_string(kMaxAddressHints) + " are allowed";
    case Kind::InvalidRelayUrl:
      return "the ticket contains an invalid relay URL";
    case Kind::PublicPartTooLong:
      return "the ticket's public part is " + std::to_string(count) + " bytes, at most " +
             std::to_string(kMaxPublicPartBytes) + " are allowed";
  }
  // Reached only when kind holds a value outside the enumerators, as each of those returns above.
  return {};
}

std::expected<std::string, TicketError> encode_ticket(const Ticket& ticket) {
  if (auto ok = check_hints(ticket.hints); !ok) return std::unexpected(ok.error());
  // No link that its reader would refuse.
  if (!vorle_id_from_bytes(ticket.vorle_id.bytes)) return fail(TicketError::Kind::InvalidVorleId);
  std::vector<std::uint8_t> pub;
  pub.push_back(kFormat);
  encoding::encode_fixed(pub, ticket.vorle_id.bytes);
  encoding::encode_fixed(pub, ticket.node_id.bytes);
  encoding::encode_varint(pub, ticket.seq);
  encoding::encode_fixed(pub, ticket.manifest_hash.bytes);
  encoding::encode_varint(pub, ticket.hints.size());
  for (const AddressHint& hint : ticket.hints) {
    // The variant's index is part of the format: reordering AddressHint would change the meaning
    // of links already shared.
    encoding::encode_varint(pub, hint.index());
    if (const auto* v4 = std::get_if<Ipv4Hint>(&hint)) {
      encoding::encode_fixed(pub, v4->address);
      encoding::encode_varint(pub, v4->port);
    } else if (const auto* v6 = std::get_if<Ipv6Hint>(&hint)) {
      encoding::encode_fixed(pub, v6->address);
      encoding::encode_varint(pub, v6->port);
    } else {
      encoding::encode_text(pub, std::get<RelayHint>(hint).url);
    }
  }
  const auto public_check = check_of(pub);
  pub.insert(pub.end(), public_check.begin(), public_check.end());
  // Measured with the check included, as parse_ticket does. Three relay hints of 255 bytes make
  // 103 + 3 * 258 = 877 bytes and fit; four make 1135 and do not.
  if (pub.size() > kMaxPublicPartBytes) {
    TicketError e{TicketError::Kind::PublicPartTooLong};
    e.count = pub.size();
    return std::unexpected(e);
  }
  std::array<std::uint8_t, kKeyPartBytes> key_part{};
  std::copy(ticket.vorle_key.begin(), ticket.vorle_key.end(), key_part.begin());
  // pub already ends in its own check here, and parse_ticket hashes the same range. Taking this
  // check before the insert above would make every link unreadable.
  const auto key_check = check_of(pub, ticket.vorle_key);
  std::copy(key_check.begin(), key_check.end(), key_part.begin() + 32);

  std::string link(link_prefix);
  link += base32::encode(pub);
  link += '.';
  link += base32::encode(key_part);
  return link;
}

// The order of the steps decides which error is reported: length, prefix and shape, public part,
// format, body, key part, and last the vorle id and the hints.
std::expected<Ticket, TicketError> parse_ticket(std::string_view input) {
  using K = TicketError::Kind;
  std::string storage;
  std::string_view text = trim_noise(input, storage);
  // Counted after trimming, so surrounding noise does not use up the limit.
  if (text.size() > kMaxTicketTextBytes) return fail(K::TooLong);

  bool had_prefix = false;
  if (starts_with_ignoring_case(text, link_prefix)) {
    text.remove_prefix(link_prefix.size());
    had_prefix = true;
  } else if (starts_with_ignoring_case(text, link_prefix.substr(0, link_prefix.size() - 1))) {
    return fail(K::PublicPartDamaged);
  }

  // Searched only once the prefix is gone, because link_prefix has a dot of its own in the host
  // name.
  const std::size_t dot = text.find('.');
  if (!had_prefix) {
    // A bare public part alone is a ticket whose key was not copied, not something else.
    if (dot == std::string_view::npos && is_public_part(text)) return fail(K::MissingSecret);
    if (dot == std::string_view::npos || dot < kMinPublicChars) return fail(K::NotATicket);
    // Without the prefix the text must look like a ticket on both sides of the dot, so a second
    // dot makes it NotATicket. Behind the prefix the same text goes on to base32::decode and ends
    // as a damaged key part.
    const bool shaped = std::all_of(text.begin(), text.begin() + dot, base32::is_alphabet) &&
                        std::all_of(text.begin() + dot + 1, text.end(), base32::is_alphabet);
    if (!shaped) return fail(K::NotATicket);
  }
  if (dot == std::string_view::npos) {
    if (had_prefix && !text.empty()) return fail(K::MissingSecret);
    return fail(had_prefix ? K::PublicPartDamaged : K::NotATicket);
  }
  if (dot == 0) return fail(had_prefix ? K::PublicPartDamaged : K::NotATicket);
  // Trimming takes a final dot away unless a space shields it: "abc. ," is left as "abc.".
  if (dot + 1 == text.size()) return fail(K::MissingSecret);

  auto pub = base32::decode(text.substr(0, dot));
  if (!pub) return fail(K::PublicPartDamaged);
  if (pub->size() > kMaxPublicPartBytes) {
    TicketError e{K::PublicPartTooLong};
    e.count = pub->size();
    return std::unexpected(e);
  }
  // Leaves at least one covered byte, so covered[0] below exists.
  if (pub->size() <= kCheckBytes) return fail(K::PublicPartDamaged);
  const std::span<const std::uint8_t> pub_all(*pub);
  const auto covered = pub_all.first(pub->size() - kCheckBytes);
  const auto expected_check = check_of(covered);
  if (!std::equal(expected_check.begin(), expected_check.end(), pub->end() - kCheckBytes))
    return fail(K::PublicPartDamaged);
  // Looked at after the check, so a garbled format byte counts as damage, and before the body,
  // because read_body knows only the layout of format 1.
  if (covered[0] != kFormat) {
    TicketError e{K::UnsupportedVersion};
    e.format = covered[0];
    return std::unexpected(e);
  }
  auto body = read_body(covered.subspan(1));
  if (!body) return fail(K::PublicPartDamaged);

  auto key_part = base32::decode(text.substr(dot + 1));
  // The exact size is needed before first(32) and the comparison from byte 32 on.
  if (!key_part || key_part->size() != kKeyPartBytes) return fail(K::SecretPartDamaged);
  const std::span<const std::uint8_t> key_all(*key_part);
  const auto key_check = check_of(pub_all, key_all.first(32));
  if (!std::equal(key_check.begin(), key_check.end(), key_part->begin() + 32))
    return fail(K::SecretPartDamaged);

  auto vorle_id = vorle_id_from_bytes(body->vorle_id);
  if (!vorle_id) return fail(K::InvalidVorleId);
  if (auto ok = check_hints(body->hints); !ok) return std::unexpected(ok.error());

  Ticket ticket;
  ticket.vorle_id = *vorle_id;
  ticket.node_id.bytes = body->node_id;
  ticket.seq = body->seq;
  ticket.manifest_hash.bytes = body->manifest_hash;
  ticket.hints = std::move(body->hints);
  std::copy_n(key_part->begin(), 32, ticket.vorle_key.begin());
  std::fill(key_part->begin(), key_part->end(), 0);
  return ticket;
}

std::string redacted_ticket_text(std::string_view text) {
  // Behind a link's path; else from the start, which hides more than the key, never less.
  const std::size_t path = text.find("/s/#");
  const std::size_t dot = text.find('.', path == std::string_view::npos ? 0 : path + 4);
  if (dot == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, dot + 1)) + "<key hidden>";
}

}  // namespace brennoak::core
