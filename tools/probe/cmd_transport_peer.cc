// owner-serve: a served vorle's publisher, router, activity task and made store on a real
// endpoint, driven by input lines (a test owner without key store, database or files keeper).
// peer-raw: one raw request on one stream of a fresh connection, printing what came back.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/blob/blob.h"
#include "core/disk/turns/clock.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/manifest/record.h"
#include "core/report/report.h"
#include "core/transport/peer/publisher.h"
#include "platform/encoding/hex.h"
#include "platform/peer/router.h"
#include "platform/runtime/select.h"
#include "tools/probe/probe.h"
#include "tools/probe/stop_input.h"

namespace {

namespace core = brennoak::core;
namespace tp = brennoak::core::transport::peer;
namespace tr = brennoak::core::transport;
namespace net = brennoak::peer;
namespace runtime = brennoak::runtime;
using runtime::Task;

// Each usage text serves twice: its command returns it through probe::usage when the arguments
// don't fit, and the registrations at the end carry it. An option added to a parser has to be
// added here as well.
constexpr const char* kOwnerServeUsage =
    "owner-serve VORLE_ID [--secret HEX64] [--bind ADDR:PORT] [--cache DIR] [--vorle-key HEX64] "
    "[--cipher-key HEX64 --prefix-key HEX64 [--none]] [--hold-reports]";
constexpr const char* kPeerRawUsage = "peer-raw NODE_ID ADDR:PORT ALPN HEX [--keep-open SECONDS] [--from ADDR]";
constexpr const char* kMappedEchoUsage = "mapped-echo LEASE_SECONDS";
constexpr const char* kEchoAlpn = "brennoak-probe/echo/1";

// Held for one whole line, because the command thread, the coroutines on the runtime's workers and
// the watch thread of mapped-echo all print through say().
std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  // std::endl flushes, so a program reading this output through a pipe sees each line as soon as
  // it is printed.
  std::cout << line << std::endl;
}

std::optional<net::SocketAddr> parse_addr(const std::string& text) {
  // Splitting at the last colon leaves the colons of an IPv6 host alone: "[::1]:4433" gives the
  // host "[::1]", whose brackets are then cut off, and the port 4433.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const std::string port_text = text.substr(colon + 1);
  // The limit of five digits also keeps std::stoul from throwing: the largest text that gets
  // through is 99999, which the range check then refuses. Port 0 is accepted.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::nullopt;
  return net::SocketAddr(address, static_cast<unsigned short>(port));
}

std::string addr_text(const net::SocketAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of a UTF-8 sequence, 0x80 and up, don't turn
  // negative and fall into the control character branch. They are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string report_json(const core::Report& r) {
  // The percent is written only while downloading, the reason only while waiting, and the name
  // only when the report has one. A reader of this output has to treat these three keys as
  // optional.
  std::string out = "{\"counter\":" + std::to_string(r.counter) + ",\"seq\":" + std::to_string(r.seq) +
                    ",\"state\":\"" + std::string(core::state_word(r.state.kind)) + "\"";
  if (r.state.kind == core::ReportState::Kind::Downloading)
    out += ",\"percent\":" + std::to_string(r.state.percent);
  if (r.state.kind == core::ReportState::Kind::Waiting)
    out += ",\"reason\":\"" + std::string(core::wait_reason_word(r.state.reason)) + "\"";
  out += std::string(",\"everything\":") + (r.everything ? "true" : "false");
  out += ",\"kind\":\"" + std::string(core::computer_kind_word(r.kind)) + "\"";
  if (r.name) out += ",\"name\":" + json_text(*r.name);
  return out + "}";
}

std::vector<std::string> words(const std::string& line) {
  // Splits at any run of white space and knows no quoting, so a path with a space in it can't be
  // given in an input line. A blank line gives an empty list.
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty result means the file could not be opened. An empty file gives an empty vector
  // instead, which callers can tell apart.
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What a publish line worked out for one file, kept so that a later ready line can hand the file
// over without hashing it again.
struct Listed {
  tr::Hash blob_hash;
  tr::ReadyFile ready;
};

Task<void> print_activity(runtime::WatchReceiver<tr::ReaderActivity> rx) {
  for (;;) {
    // The loop sleeps until the watched value changes and ends when changed() returns false. The
    // four flags follow the two numbers as 1 or 0, so "activity 2 5000 0 1 0 0" means two readers
    // at 5000 bytes per second, only relayed.
    if (!co_await rx.changed()) co_return;
    auto a = rx.borrow_and_update();
    say("activity " + std::to_string(a.readers) + " " + std::to_string(a.bytes_per_second) + " " +
        (a.preparing ? "1" : "0") + " " + (a.only_relayed ? "1" : "0") + " " +
        (a.giving_way ? "1" : "0") + " " + (a.local_network_declined ? "1" : "0"));
  }
}

Task<void> print_reports(tp::ReportReceiver rx, core::VorleId vorle_id,
                         std::optional<std::array<std::uint8_t, 32>> vorle_key) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    say("report " + brennoak::encoding::to_hex(item->report));
    // Without the vorle key only the sealed bytes are printed. With it, each report gives a second
    // line, "opened" or "not opened", and one that fails to open doesn't end the loop.
    if (!vorle_key) continue;
    auto opened = core::open_report(item->report, vorle_id, *vorle_key);
    if (!opened)
      say("not opened: " + opened.error().message());
    else
      say("opened " + brennoak::encoding::to_hex(opened->reader_id) + " " + report_json(opened->report));
  }
}

// Works in three stages: read the options, bring up the endpoint and publisher, then obey input
// lines until they end. Mistakes in the options or the setup end the command, while a bad input
// line only prints an error and the loop goes on.
int owner_serve_command(std::span<const std::string> args) {
  if (args.empty()) return probe::usage(kOwnerServeUsage);
  auto vorle = core::VorleId::from_hex(args[0]);
  if (!vorle) return probe::fail("the vorle id is not 64 hex digits");
  std::optional<net::SecretKey> key;
  // By default it listens on loopback only, and port 0 lets the system choose a free port. The
  // first output line tells which one it became.
  net::SocketAddr at(asio::ip::make_address("127.0.0.1"), 0);
  std::optional<std::filesystem::path> cache;
  std::optional<std::array<std::uint8_t, 32>> vorle_key, cipher_key, prefix_key;
  bool none = false, hold_reports = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    // An option given last without its value matches none of the value branches, so it ends in the
    // usage text and args[++i] can't run past the end.
    bool has_value = i + 1 < args.size();
    if ((a == "--secret" || a == "--vorle-key" || a == "--cipher-key" || a == "--prefix-key") && has_value) {
      // Keys are never echoed: a bad value is only called bad.
      auto bytes = brennoak::encoding::from_hex_array<32>(args[++i]);
      if (!bytes) return probe::fail(a + " needs 64 hex digits");
      if (a == "--secret") {
        key.emplace(*bytes);
      } else {
        (a == "--vorle-key" ? vorle_key : a == "--cipher-key" ? cipher_key : prefix_key) = *bytes;
      }
      ::explicit_bzero(bytes->data(), bytes->size());
    } else if (a == "--bind" && has_value) {
      auto parsed = parse_addr(args[++i]);
      if (!parsed) return probe::fail("not a socket address: " + args[i]);
      at = *parsed;
    } else if (a == "--cache" && has_value) {
      cache = args[++i];
    } else if (a == "--none") {
      none = true;
    } else if (a == "--hold-reports") {
      hold_reports = true;
    } else {
      return probe::usage(kOwnerServeUsage);
    }
  }
  std::shared_ptr<const core::Cipher> cipher;
  // --none wins even when keys are given, and no keys at all means the same. Otherwise both keys
  // are needed: --cipher-key without --prefix-key ends in the usage text.
  if (none || (!cipher_key && !prefix_key)) {
    cipher = core::make_none_cipher();
  } else if (cipher_key && prefix_key) {
    cipher = core::make_xchacha_cipher(*cipher_key, *prefix_key);
  } else {
    return probe::usage(kOwnerServeUsage);
  }
  std::optional<std::filesystem::path> temporary;
  if (!cache) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/brennoak-owner-XXXXXX";
    if (!::mkdtemp(pattern)) return probe::fail("cannot make a temporary folder");
    // Set only for a folder made here. The clean-up at the end looks at this, so a folder given
    // with --cache is never removed.
    temporary = pattern;
    cache = *temporary;
  }
  std::error_code ec;
  *cache = std::filesystem::absolute(*cache, ec);
  std::filesystem::create_directories(*cache / "outboards", ec);
  if (ec) return probe::fail("cannot make " + (*cache / "outboards").string() + ": " + ec.message());

  int signals = probe::stop_signals();
  auto built = runtime::Runtime::build({.workers = 2, .thread_name = "owner", .blocking_threads = 4});
  if (!built) return probe::fail(built.error().message());
  auto& rt = **built;
  tp::EndpointOptions options(key ? *key : net::SecretKey::generate());
  // The options hold the key from here on, so the local copy is dropped.
  key.reset();
  options.probe = tp::init_shared_probe();
  options.local_only = true;
  options.bind_addr = at;
  // The coroutine reads options through the closure's reference. The closure is a temporary that
  // lives until the whole statement ends, and block_on returns before that. Keeping the task and
  // running it in a later statement would leave it with a dangling closure.
  auto bound = rt.block_on([&]() -> Task<std::expected<net::Endpoint, core::TransportError>> {
    std::vector<std::string> alpns;
    co_return co_await tp::bind_endpoint(std::move(alpns), options);
  }());
  if (!bound) return probe::fail(bound.error().message());
  auto addrs = bound->bound_addresses();
  if (addrs.empty()) return probe::fail("the endpoint has no address");
  auto publisher = tp::start_publisher(
      rt, *bound, tp::PublisherOptions{*vorle, *cache, core::disk::new_disk_turns(core::disk::system_turn_clock()),
                                       tp::kRelayOnlyAfter});
  // The node id and address come in the order in which peer-raw takes its first two arguments.
  // This is printed before the printing tasks start, so it is the first line of output.
  say(bound->node_id().to_hex() + " " + addr_text(addrs.front()));
  rt.spawn(print_activity(publisher.watch_activity()));
  auto reports = publisher.take_reports();
  // Moving out of the optional leaves it engaged, so the reset is what turns a second call into a
  // no-op. With --hold-reports nothing receives the reports until a "drain" line calls this, and a
  // drain after that does nothing.
  auto start_reports = [&] {
    if (reports) rt.spawn(print_reports(std::move(*reports), *vorle, vorle_key));
    reports.reset();
  };
  if (!hold_reports) start_reports();

  std::shared_ptr<const core::Manifest> published;  // the manifest served since the last publish
  std::map<std::string, Listed> listed;             // FILE as given → what it is served as
  std::shared_ptr<const core::Manifest> handed;     // the version handed to the made store
  probe::InputLines lines(signals);
  while (auto line = lines.next()) {
    auto w = words(*line);
    if (w.empty()) continue;
    // Takes a blob file, the record in hex and then any number of files. Every step up to the
    // publish itself can fail with an error line, and published and listed then still describe the
    // previous version.
    if (w[0] == "publish" && w.size() >= 3) {
      auto blob = read_file(w[1]);
      if (!blob) {
        say("error: cannot read " + w[1]);
        continue;
      }
      auto record_bytes = brennoak::encoding::from_hex(w[2]);
      // Bad hex gets a made-up WrongLength error only so that record has a value in both cases.
      // The test of record_bytes comes first, so that error is never printed.
      auto record = record_bytes ? core::decode_manifest_record(*record_bytes)
                                 : std::expected<core::SignedManifestRecord, core::ManifestRecordError>(
                                       std::unexpect, core::ManifestRecordError{core::ManifestRecordError::Kind::WrongLength});
      if (!record_bytes) {
        say("error: the record is not hex");
        continue;
      }
      if (!record) {
        say("error: " + record.error().message());
        continue;
      }
      std::vector<std::pair<std::string, core::HashedFile>> files;
      std::optional<std::string> failed;
      for (std::size_t i = 3; i < w.size(); ++i) {
        auto full = std::filesystem::absolute(w[i], ec);
        // Manifest paths have no leading slash: /srv/a/../b.bin becomes srv/b.bin. The slash is
        // put back when the file is opened below, and the made store gets "/" as its root for the
        // same reason.
        std::string path = full.lexically_normal().string().substr(1);
        auto hashed = core::hash_file(path, full, cipher, nullptr, *cache / "outboards");
        if (!hashed) {
          failed = hashed.error().message();
          break;
        }
        files.emplace_back(w[i], *hashed);
      }
      if (failed) {
        say("error: " + *failed);
        continue;
      }
      core::Manifest manifest;
      manifest.name = "probe";
      // The map sorts the entries by path and drops repeats, so naming b, a and a again gives two
      // entries, a before b.
      std::map<std::string, core::ManifestEntry> by_path;
      for (auto& [given, f] : files) by_path[f.entry.path] = f.entry;
      for (auto& [p, e] : by_path) manifest.entries.push_back(e);
      auto shared = std::make_shared<const core::Manifest>(std::move(manifest));
      auto served = rt.block_on(tp::publish_served_version(publisher, std::move(*blob), shared, *record));
      if (!served) {
        say("error: " + served.error().message());
        continue;
      }
      // From here on the manifest that the publisher returned counts, not the one built above. The
      // ready lines pass this same pointer on.
      published = *served;
      // The names of the previous publish are forgotten, so a file must be named again in the new
      // one before it can be made ready.
      listed.clear();
      say("published");
      for (auto& [given, f] : files) {
        // The index is the place in the served manifest, not in the input line: with b and a given
        // in that order, b gets index 1.
        std::uint32_t index = 0;
        for (std::uint32_t k = 0; k < published->entries.size(); ++k)
          if (published->entries[k].path == f.entry.path) index = k;
        Listed item{f.entry.blob_hash, tr::ReadyFile{f.plaintext_hash, index, {}}};
        auto full = std::filesystem::path("/") / f.entry.path;
        // The state is taken from the open descriptor. If the file can't be opened, the item keeps
        // its default state and is still listed.
        if (auto fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
          if (auto state = core::ready_state_of_fd(fd)) item.ready.state = *state;
          ::close(fd);
        }
        // The key is the word as typed, so a ready line has to spell the file the same way: "./a"
        // doesn't find "a".
        listed[given] = item;
        say("listed " + f.entry.blob_hash.to_hex());
      }
    } else if (w[0] == "ready" && w.size() >= 2) {
      if (!published) {
        say("error: nothing is published yet");
        continue;
      }
      // All names are looked up before anything is handed over, so one unknown name refuses the
      // whole line and leaves the made store as it was.
      std::vector<std::pair<tr::Hash, tr::ReadyFile>> items;
      std::optional<std::string> unknown;
      for (std::size_t i = 1; i < w.size(); ++i) {
        auto it = listed.find(w[i]);
        if (it == listed.end()) {
          unknown = w[i];
          break;
        }
        items.emplace_back(it->second.blob_hash, it->second.ready);
      }
      if (unknown) {
        say("error: not listed in the last publish: " + *unknown);
        continue;
      }
      // Compares pointers, not contents. The first ready line after a publish hands over the whole
      // version with its files, and later ones only add to it.
      if (handed != published) {
        tr::ReadyVersion version;
        version.roots.own.path = "/";
        version.files = published;
        for (auto& [h, f] : items) version.ready[h] = f;
        tp::serve_version_files(publisher, cipher, std::move(version));
        handed = published;
      } else {
        tp::add_ready_files(publisher, published, items);
      }
      for (auto& [h, f] : items) say("ready " + h.to_hex());
    } else if (w[0] == "drain" && w.size() == 1) {
      start_reports();
    } else {
      say("error: unknown input: " + *line);
    }
  }
  // The publisher was given the cache folder, so it is shut down before a temporary one is
  // deleted.
  rt.block_on(tp::shutdown_publisher(publisher));
  if (temporary) std::filesystem::remove_all(*temporary, ec);
  return 0;
}

std::string closed_text(const net::PeerError& e) {
  // A close without an application code prints as 0, so "closed 0" alone doesn't prove that the
  // other side sent that code.
  auto code = e.application_code();
  return "closed " + std::to_string(code.value_or(0)) + " " + e.reason;
}

// Returns 0 once the connection was made, even if the stream was then reset or the connection
// closed, because those are results to print. Only bad arguments, a failed bind or a failed
// connect make the command fail.
int peer_raw_command(std::span<const std::string> args) {
  if (args.size() < 4) return probe::usage(kPeerRawUsage);
  auto node = brennoak::encoding::from_hex_array<32>(args[0]);
  if (!node) return probe::fail("the node id is not 64 hex digits");
  auto at = parse_addr(args[1]);
  if (!at) return probe::fail("not a socket address: " + args[1]);
  auto request = brennoak::encoding::from_hex(args[3]);
  if (!request) return probe::fail("the request is not hex");
  std::optional<int> keep_open;
  std::optional<asio::ip::address> from;
  // Options are read in pairs of name and value. A name without a value or an option given twice
  // ends in the usage text.
  for (std::size_t i = 4; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return probe::usage(kPeerRawUsage);
    const auto& value = args[i + 1];
    // Six digits at most keep std::stoi within range; the longest wait is 999999 seconds.
    if (args[i] == "--keep-open" && !keep_open && !value.empty() &&
        value.find_first_not_of("0123456789") == std::string::npos && value.size() <= 6) {
      keep_open = std::stoi(value);
    } else if (args[i] == "--from" && !from) {
      from = probe::from_address(value);
      if (!from) return probe::fail("not an IP address: " + value);
    } else {
      return probe::usage(kPeerRawUsage);
    }
  }
  auto built = runtime::Runtime::build({.workers = 2, .thread_name = "raw", .blocking_threads = 1});
  if (!built) return probe::fail(built.error().message());
  auto& rt = **built;
  tp::EndpointOptions options(net::SecretKey::generate());
  options.probe = tp::init_shared_probe();
  options.local_only = true;
  // Without --from the wildcard address of the target's own family is used, since an IPv4 socket
  // can't reach an IPv6 address. Port 0 lets the system choose.
  options.bind_addr = net::SocketAddr(from                         ? *from
                                      : at->address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                              : asio::ip::address(asio::ip::address_v4::any()),
                                      0);
  net::EndpointAddr addr;
  std::copy(node->begin(), node->end(), addr.node_id.bytes.begin());
  addr.direct_addresses = {*at};
  std::string alpn = args[2];
  return rt.block_on([&]() -> Task<int> {
    std::vector<std::string> alpns;
    auto ep = co_await tp::bind_endpoint(std::move(alpns), options);
    if (!ep) co_return probe::fail(ep.error().message());
    auto conn = co_await ep->connect(addr, alpn);
    if (!conn) {
      co_await ep->close();
      co_return probe::fail(conn.error().message());
    }
    auto stream = co_await conn->open_bi();
    std::optional<net::PeerError> failure;
    if (!stream) {
      failure = stream.error();
    } else {
      auto written = co_await stream->send.write_all(*request);
      // Finishing the send side marks the end of the request. A peer that reads to the end before
      // it answers, as Echo below does, would otherwise keep waiting while this side waits for the
      // answer.
      if (written) (void)stream->send.finish();
      // Reads even after a failed write, so an answer or reset sent early is still seen. The limit
      // is 1048576 bytes.
      auto answer = co_await stream->recv.read_to_end(1 << 20);
      if (answer) {
        say("answer " + (answer->empty() ? std::string("-") : brennoak::encoding::to_hex(*answer)));
      } else {
        failure = answer.error();
      }
    }
    if (failure) {
      // The most exact cause comes first: the code of a stream reset, then the reason the
      // connection closed, and last the text of the failed call with 0 as its code.
      if (failure->kind == net::PeerError::Kind::Reset)
        say("reset " + std::to_string(failure->code));
      else if (auto reason = conn->close_reason())
        say(closed_text(*reason));
      else
        say("closed 0 " + failure->message());
    }
    // Waits only if the connection is still up. "open" means that the whole time passed without a
    // close.
    if (keep_open && !conn->close_reason()) {
      auto closed = co_await runtime::timeout(std::chrono::seconds(*keep_open), conn->closed());
      if (closed)
        say(closed_text(*closed));
      else
        say("open");
    }
    conn->close(0, "done");
    co_await ep->close();
    co_return 0;
  }());
}

// An endpoint that accepts connections, so it asks its home router for a mapping (with the
// lease given): the protocol "brennoak-probe/echo/1" sends each stream back. Prints
// "NODE_ID ADDR:PORT" with its first address, then "first ADDR:PORT" whenever that changes,
// until standard input ends or SIGTERM.
class Echo final : public net::ProtocolHandler {
 public:
  // Serves one stream after the other, since each is read to its end before the next is accepted.
  // A failed read skips that stream, and a failed accept ends the handler without an error.
  Task<net::Result<void>> accept(net::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return net::Result<void>{};
      auto bytes = co_await stream->recv.read_to_end(1 << 20);
      if (!bytes) continue;
      if (co_await stream->send.write_all(*bytes)) (void)stream->send.finish();
    }
  }
};

int mapped_echo_command(std::span<const std::string> args) {
  if (args.size() != 1 || args[0].empty() || args[0].size() > 6 ||
      args[0].find_first_not_of("0123456789") != std::string::npos)
    return probe::usage(kMappedEchoUsage);
  int signals = probe::stop_signals();
  auto built = runtime::Runtime::build({.workers = 2, .thread_name = "echo", .blocking_threads = 1});
  if (!built) return probe::fail(built.error().message());
  auto& rt = **built;
  net::BindOptions options(net::SecretKey::generate());
  options.bind_v6.reset();
  options.transport.port_map_lease = std::chrono::seconds(std::stoi(args[0]));
  auto bound = net::Endpoint::bind_now(rt.executor(), std::move(options));
  if (!bound) return probe::fail(bound.error().message());
  auto router = net::Router::Builder(*bound).accept(kEchoAlpn, std::make_shared<Echo>()).spawn();
  // Gives "-" while there is no direct address, so the printed line has two words either way.
  auto first = [&] {
    auto a = bound->addr();
    return a.direct_addresses.empty() ? std::string("-") : addr_text(a.direct_addresses.front());
  };
  std::string shown = first();
  say(bound->node_id().to_hex() + " " + shown);
  std::atomic<bool> done = false;
  // Polls five times a second. After the first line is printed only this thread touches shown, so
  // it needs no lock.
  std::thread watch([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (auto now = first(); now != shown) {
        shown = now;
        say("first " + now);
      }
    }
  });
  probe::InputLines lines(signals);
  // The content of the lines is ignored; the loop only waits for the input to end.
  while (lines.next()) {
  }
  // The thread uses bound, first and shown by reference, so it is joined before the shutdown and
  // before they go out of scope. The join can take about 200 milliseconds, the length of one
  // sleep.
  done = true;
  watch.join();
  rt.block_on(router.shutdown());
  return 0;
}

// These objects are built during static initialisation, before main runs. The usage texts are
// constants, so they are ready by then.
probe::Registration owner_serve_registration{"owner-serve", kOwnerServeUsage, owner_serve_command};
probe::Registration peer_raw_registration{"peer-raw", kPeerRawUsage, peer_raw_command};
probe::Registration mapped_echo_registration{"mapped-echo", kMappedEchoUsage, mapped_echo_command};

}  // namespace
