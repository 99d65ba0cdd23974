// The ticket a sharing link carries, its text form and its reader. A ticket holds the vorle
// key, a secret: neither a ticket, its text nor a link ever goes into a log record, a debug
// form or an error message. Pure functions and plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blobs/hash/hash.h"
#include "core/ids/ids.h"

namespace brennoak::core {

inline constexpr std::size_t kMaxAddressHints = 8;
inline constexpr std::size_t kMaxPublicPartBytes = 1024;
inline constexpr std::size_t kMaxTicketTextBytes = 4096;

// The fixed web address in front of every sharing link's ticket text.
inline constexpr std::string_view link_prefix = "https://brennoak.app/s/#";

struct Ipv4Hint {
  std::array<std::uint8_t, 4> address{};  // network order
  std::uint16_t port = 0;
  bool operator==(const Ipv4Hint&) const = default;
};
struct Ipv6Hint {
  std::array<std::uint8_t, 16> address{};  // network order
  std::uint16_t port = 0;
  bool operator==(const Ipv6Hint&) const = default;
};
struct RelayHint {
  std::string url;  // 1 to 255 bytes of printable ASCII without space
  bool operator==(const RelayHint&) const = default;
};
// One way to reach the owner; the variant's index is the tag written in the ticket.
using AddressHint = std::variant<Ipv4Hint, Ipv6Hint, RelayHint>;

struct Ticket {
  VorleId vorle_id;
  NodeId node_id;
  std::uint64_t seq = 0;
  blobs::Hash manifest_hash;
  std::vector<AddressHint> hints;  // at most 8, in the order the owner chose
  std::array<std::uint8_t, 32> vorle_key{};  // secret
  bool operator==(const Ticket&) const = default;
};

struct TicketError {
  enum class Kind : std::uint8_t {
    NotATicket,
    TooLong,
    MissingSecret,
    PublicPartDamaged,
    SecretPartDamaged,
    UnsupportedVersion,
    InvalidVorleId,
    TooManyAddressHints,
    InvalidRelayUrl,
    PublicPartTooLong,
  };
  Kind kind;
  std::uint8_t format = 0;  // UnsupportedVersion
  std::size_t count = 0;    // TooManyAddressHints: the hints; PublicPartTooLong: the bytes

  std::string message() const;
  bool operator==(const TicketError&) const = default;
};

// The sharing link: link_prefix and the ticket text.
std::expected<std::string, TicketError> encode_ticket(const Ticket& ticket);

// Reads a sharing link or a bare ticket text as pasted, surrounding noise trimmed.
std::expected<Ticket, TicketError> parse_ticket(std::string_view text);

// A pasted text as it may go into a log record: everything after its first "." (where a
// ticket's key part stands) is replaced by "<key hidden>".
std::string redacted_ticket_text(std::string_view text);

}  // namespace brennoak::core
