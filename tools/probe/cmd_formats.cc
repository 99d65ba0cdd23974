// brennoak-probe commands for the byte formats that cross devices: varints, tickets, records,
// manifests, names, point decoding and the local-network test. Hex is lower case; a refusal
// prints the error's message on standard error and exits with 1.
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ed25519/ed25519.h"
#include "platform/encoding/compact.h"
#include "core/local_network/local_network.h"
#include "core/manifest/manifest.h"
#include "core/manifest/record.h"
#include "core/names/names.h"
#include "core/ticket/ticket.h"
#include "platform/encoding/hex.h"
#include "tools/probe/probe.h"

namespace {

namespace core = brennoak::core;
namespace enc = brennoak::encoding;
using json = nlohmann::ordered_json;

void print_line(const std::string& s) { std::printf("%s\n", s.c_str()); }

// Takes the whole text or nothing. from_chars reads no sign or space for an unsigned value, flags
// overflow in ec and must end at the last character, so "80a" and "" are refused.
std::optional<std::uint64_t> parse_u64(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Missing keys, values of another type and wrong lengths are all reported by exceptions, so the
// callers keep it inside their try blocks. With N = 32 the text must have 64 digits.
template <std::size_t N>
std::array<std::uint8_t, N> hex_field(const json& j, const char* name) {
  auto b = enc::from_hex_array<N>(j.at(name).get<std::string>());
  if (!b) throw std::invalid_argument(std::string("“") + name + "” must be " +
                                      std::to_string(2 * N) + " hex digits");
  return *b;
}

// ---- varint ----

constexpr const char* kVarintUsage = "varint N";

int varint_command(std::span<const std::string> args) {
  if (args.size() != 1) return probe::usage(kVarintUsage);
  auto v = parse_u64(args[0]);
  if (!v) return probe::fail("not an unsigned 64-bit number: " + args[0]);
  std::vector<std::uint8_t> out;
  enc::encode_varint(out, *v);
  print_line(enc::to_hex(out));
  return 0;
}

// ---- ticket ----

constexpr const char* kTicketUsage = "ticket parse TEXT | ticket encode JSON";

// Takes an IPv4 or IPv6 hint; the caller must deal with relay hints first, because std::get throws
// on any alternative but the one named. One buffer of INET6_ADDRSTRLEN is long enough for both
// families.
std::string socket_text(const core::AddressHint& hint) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<core::Ipv4Hint>(&hint)) {
    inet_ntop(AF_INET, v4->address.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(v4->port);
  }
  const auto& v6 = std::get<core::Ipv6Hint>(hint);
  inet_ntop(AF_INET6, v6.address.data(), buf, sizeof buf);
  // The brackets keep the port apart from the colons of the address, as in "[::1]:4433".
  // hint_from_json looks for the same form.
  return "[" + std::string(buf) + "]:" + std::to_string(v6.port);
}

// Builds a hint from one JSON object and throws on bad input, which ticket_command turns into a
// refusal. If an object has both "relay" and "ip", the relay is used and "ip" is not read.
core::AddressHint hint_from_json(const json& h) {
  if (h.contains("relay")) return core::RelayHint{h.at("relay").get<std::string>()};
  const std::string ip = h.at("ip").get<std::string>();
  // The last colon is the one before the port, since an IPv6 address has colons of its own. For
  // "[::1]:4433" it is at index 5, which leaves the port "4433" and the host "[::1]".
  const auto colon = ip.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("“ip” needs a port: " + ip);
  auto port = parse_u64(ip.substr(colon + 1));
  // The range is checked before the value is narrowed to 16 bits; without that, 65536 would turn
  // into port 0.
  if (!port || *port > 65535) throw std::invalid_argument("bad port in “ip”: " + ip);
  std::string host = ip.substr(0, colon);
  // Brackets alone decide the family. An IPv6 address written without them goes to the IPv4 parser
  // below and is refused there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    core::Ipv6Hint v6;
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), v6.address.data()) != 1)
      throw std::invalid_argument("bad IPv6 address: " + ip);
    v6.port = static_cast<std::uint16_t>(*port);
    return v6;
  }
  core::Ipv4Hint v4;
  if (inet_pton(AF_INET, host.c_str(), v4.address.data()) != 1)
    throw std::invalid_argument("bad IPv4 address: " + ip);
  v4.port = static_cast<std::uint16_t>(*port);
  return v4;
}

int ticket_command(std::span<const std::string> args) {
  if (args.size() != 2) return probe::usage(kTicketUsage);
  if (args[0] == "parse") {
    auto t = core::parse_ticket(args[1]);
    if (!t) return probe::fail(t.error().message());
    json hints = json::array();
    for (const auto& h : t->hints) {
      // The double braces make an object with one key. A single pair of braces would make an array
      // of two strings instead.
      if (const auto* relay = std::get_if<core::RelayHint>(&h))
        hints.push_back({{"relay", relay->url}});
      else
        hints.push_back({{"ip", socket_text(h)}});
    }
    // The vorle key is a secret and is never printed.
    json out = {{"vorle_id", t->vorle_id.to_hex()},
                {"node_id", t->node_id.to_hex()},
                {"seq", t->seq},
                {"manifest_hash", t->manifest_hash.to_hex()},
                {"hints", hints}};
    print_line(out.dump());
    return 0;
  }
  // The output of "parse" cannot be fed back as it is: this form requires "vorle_key", which parse
  // leaves out. "hints" may be missing and then counts as none.
  if (args[0] == "encode") {
    core::Ticket t;
    try {
      const json j = json::parse(args[1]);
      t.vorle_id.bytes = hex_field<32>(j, "vorle_id");
      t.node_id.bytes = hex_field<32>(j, "node_id");
      t.seq = j.at("seq").get<std::uint64_t>();
      t.manifest_hash.bytes = hex_field<32>(j, "manifest_hash");
      t.vorle_key = hex_field<32>(j, "vorle_key");
      for (const auto& h : j.value("hints", json::array())) t.hints.push_back(hint_from_json(h));
    } catch (const std::exception& e) {
      return probe::fail(std::string("bad ticket JSON: ") + e.what());
    }
    // Well-formed JSON can still be refused by the encoder, so its error is reported apart from
    // the JSON errors above.
    auto link = core::encode_ticket(t);
    if (!link) return probe::fail(link.error().message());
    // The encoder returns a whole link. The fixed prefix is cut off by its length, so the printed
    // line is the ticket text that follows it.
    print_line(link->substr(core::link_prefix.size()));
    return 0;
  }
  return probe::usage(kTicketUsage);
}

// ---- record ----

constexpr const char* kRecordUsage = "record decode HEX";

int record_command(std::span<const std::string> args) {
  if (args.size() != 2 || args[0] != "decode") return probe::usage(kRecordUsage);
  auto bytes = enc::from_hex(args[1]);
  if (!bytes) return probe::fail("not hex");
  // Hex that reads well can still be refused as a record, and the decoder's own message is then
  // printed. The fields shown come from the record inside the result.
  auto r = core::decode_manifest_record(*bytes);
  if (!r) return probe::fail(r.error().message());
  json out = {{"vorle_id", r->record.vorle_id.to_hex()},
              {"seq", r->record.seq},
              {"manifest_hash", r->record.manifest_hash.to_hex()}};
  print_line(out.dump());
  return 0;
}

// ---- manifest ----

constexpr const char* kManifestUsage = "manifest decode HEX | manifest encode JSON";

int manifest_command(std::span<const std::string> args) {
  if (args.size() != 2) return probe::usage(kManifestUsage);
  if (args[0] == "decode") {
    auto bytes = enc::from_hex(args[1]);
    if (!bytes) return probe::fail("not hex");
    auto m = core::decode_manifest(*bytes);
    if (!m) return probe::fail(m.error().message());
    // Uses the same keys that "encode" reads, so the printed JSON can be passed back to it. The
    // entries keep the order they have in the manifest.
    json entries = json::array();
    for (const auto& e : m->entries) {
      entries.push_back(
          {{"path", e.path}, {"size", e.size}, {"mtime", e.mtime}, {"hash", e.blob_hash.to_hex()}});
    }
    json out = {{"name", m->name}, {"partial", m->partial}, {"entries", entries}};
    print_line(out.dump());
    return 0;
  }
  if (args[0] == "encode") {
    core::Manifest m;
    try {
      const json j = json::parse(args[1]);
      m.name = j.value("name", std::string());
      m.partial = j.value("partial", false);
      // Only the name, the partial flag and the list itself have defaults. An entry that lacks its
      // path, size, mtime or hash makes at() throw, and the whole manifest is refused.
      for (const auto& e : j.value("entries", json::array())) {
        core::ManifestEntry entry;
        entry.path = e.at("path").get<std::string>();
        entry.size = e.at("size").get<std::uint64_t>();
        entry.mtime = e.at("mtime").get<std::uint64_t>();
        entry.blob_hash.bytes = hex_field<32>(e, "hash");
        m.entries.push_back(std::move(entry));
      }
    } catch (const std::exception& e) {
      return probe::fail(std::string("bad manifest JSON: ") + e.what());
    }
    // Parsing checks types and hex lengths and nothing more; any other rule about manifests shows
    // up as an error from the encoder here.
    auto bytes = core::encode_manifest(m);
    if (!bytes) return probe::fail(bytes.error().message());
    print_line(enc::to_hex(*bytes));
    return 0;
  }
  return probe::usage(kManifestUsage);
}

// ---- names ----

constexpr const char* kNamesUsage = "names clean TEXT | names equal A B | names reader TEXT";

int names_command(std::span<const std::string> args) {
  if (args.size() == 2 && args[0] == "clean") {
    // Cleaning can fail, and then exits with 1. The two tests below always have an answer: they
    // print "true" or "false" and exit with 0 either way.
    auto name = core::clean_vorle_name(args[1]);
    if (!name) return probe::fail(name.error().message());
    print_line(*name);
    return 0;
  }
  if (args.size() == 3 && args[0] == "equal") {
    print_line(core::names_equal(args[1], args[2]) ? "true" : "false");
    return 0;
  }
  if (args.size() == 2 && args[0] == "reader") {
    print_line(core::valid_reader_name(args[1]) ? "true" : "false");
    return 0;
  }
  return probe::usage(kNamesUsage);
}

// ---- point ----

constexpr const char* kPointUsage = "point HEX";

int point_command(std::span<const std::string> args) {
  if (args.size() != 1) return probe::usage(kPointUsage);
  // Text that is not 32 bytes of hex is a refused call with exit status 1. Bytes that do not
  // decode to a point are an ordinary answer, "invalid", with status 0.
  auto bytes = enc::from_hex_array<32>(args[0]);
  if (!bytes) return probe::fail("a point is 64 hex digits");
  print_line(core::decodes_to_point(*bytes) ? "valid" : "invalid");
  return 0;
}

// ---- localnet ----

constexpr const char* kLocalnetUsage = "localnet A,B,... -- C,D,...";

// Splits at commas and parses each piece; one bad piece refuses the whole list. Empty text gives
// an empty list because the loop never starts, which is what lets localnet_command pass on a side
// that was left out.
std::optional<std::vector<core::AddressEntry>> address_list(const std::string& text) {
  std::vector<core::AddressEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    auto entry = core::AddressEntry::parse(text.substr(start, comma - start));
    if (!entry) return std::nullopt;
    out.push_back(*entry);
    start = comma + 1;
  }
  return out;
}

int localnet_command(std::span<const std::string> args) {
  // The lists may be empty: "A -- " or "-- B".
  std::string first, second;
  // The position of "--" tells which side is missing, and that side stays an empty string. "--" on
  // its own fits none of the forms and is a usage error.
  if (args.size() == 3 && args[1] == "--") {
    first = args[0];
    second = args[2];
  } else if (args.size() == 2 && args[0] == "--") {
    second = args[1];
  } else if (args.size() == 2 && args[1] == "--") {
    first = args[0];
  } else {
    return probe::usage(kLocalnetUsage);
  }
  auto a = address_list(first);
  auto b = address_list(second);
  if (!a || !b) return probe::fail("not a list of IP addresses");
  print_line(core::same_local_network(*a, *b) ? "true" : "false");
  return 0;
}

// These objects are what makes the commands reachable by name. The usage text is the same constant
// the command prints when its arguments are wrong.
probe::Registration varint_registration{"varint", kVarintUsage, varint_command};
probe::Registration ticket_registration{"ticket", kTicketUsage, ticket_command};
probe::Registration record_registration{"record", kRecordUsage, record_command};
probe::Registration manifest_registration{"manifest", kManifestUsage, manifest_command};
probe::Registration names_registration{"names", kNamesUsage, names_command};
probe::Registration point_registration{"point", kPointUsage, point_command};
probe::Registration localnet_registration{"localnet", kLocalnetUsage, localnet_command};

}  // namespace
