// A real owner over loopback QUIC for the round's tests: the publisher serves a signed record,
// the enciphered manifest and made file blobs; the receiver fetches into real batch stores and a
// real state database and lands the files in a real folder. A relay in front of the owner can
// make it fall silent.
#pragma once

#include "core/download/round/round.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/blob/stream/stream.h"
#include "core/disk/turns/clock.h"
#include "core/ed25519/ed25519.h"
#include "core/keys/keys.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/store/sqlite/open.h"
#include "core/transport/peer/fake_owner/fake_owner.h"
#include "core/transport/peer/publisher.h"
#include "core/transport/peer/record_protocol.h"
#include "platform/blake3/blake3.h"
#include "blobs/get/fetch.h"
#include "platform/verified/verified.h"
#include "tests/support/temp_dir.h"

#include "core/download/round/test_support.h"
#include <gtest/gtest.h>

namespace brennoak::core::download {

namespace fs = std::filesystem;
namespace tp = transport::peer;
namespace net = brennoak::peer;
using runtime::Task;

// A loopback UDP relay in front of the owner. It passes datagrams both ways until the owner has
// sent `stall_after` bytes through it, then drops everything: an owner that goes silent in the
// middle of a transfer, with no close, as a hung computer or a lost network does.
class StallingRelay {
 public:
  // The receiver's address is unknown until its first datagram, so front_ stays unconnected. back_
  // is connected to the owner, which lets run() use plain send and recv and makes the kernel drop
  // datagrams from other senders.
  StallingRelay(const brennoak::peer::SocketAddr& owner, std::uint64_t stall_after) : stall_after_(stall_after) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(owner.port());
    // The port needs htons, but these four address bytes are already in network order and are
    // copied as they are.
    auto bytes = owner.address().to_v4().to_bytes();
    std::memcpy(&to.sin_addr, bytes.data(), 4);
    EXPECT_EQ(::connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::pipe(wake_), 0);
    // The thread starts last because run() polls both sockets and the pipe at once.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the byte in the pipe ends the endless poll, the join waits for run() to
  // return, and only then are the descriptors closed. Closing them earlier would take them from
  // under a thread still polling.
  ~StallingRelay() {
    EXPECT_EQ(::write(wake_[1], "x", 1), 1);
    thread_.join();
    for (int fd : {front_, back_, wake_[0], wake_[1]}) ::close(fd);
  }
  // The sockets are bound to port 0, so the real port is known only to the kernel and has to be
  // asked for.
  brennoak::peer::SocketAddr address() const {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&at), &len);
    return brennoak::peer::SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port));
  }
  // Counts the owner's bytes towards the receiver only. It is atomic because a test may read it
  // while the relay thread adds to it.
  std::uint64_t passed() const { return passed_.load(); }

 private:
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // sin_port stays zero, so the kernel picks a free port and relays in parallel test runs do not
    // collide.
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
  }
  // Both directions run on this one thread, the only writer of passed_, so nothing can change the
  // count between the check against stall_after_ and the addition.
  void run() {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in receiver{};
    bool known = false;
    for (;;) {
      pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      // Checked before the sockets, so the destructor is obeyed even while datagrams keep
      // arriving.
      if (fds[2].revents) return;
      if (fds[0].revents) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          // Taken from every datagram, so answers follow the receiver if its address changes.
          receiver = from;
          known = true;
          // After the stall the datagram has still been read and is then dropped; left in the
          // socket, it would make poll return at once, again and again.
          if (passed_.load() < stall_after_) (void)::send(back_, buf.data(), static_cast<std::size_t>(n), 0);
        }
      }
      if (fds[1].revents) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        // The check comes before the addition, so the last datagram passes whole and the total may
        // exceed the limit. With stall_after 1000 and 900 passed, a datagram of 1200 is forwarded,
        // the count becomes 2100, and nothing passes afterwards. A limit of 0 drops everything
        // from the start.
        if (n > 0 && known && passed_.load() < stall_after_) {
          passed_ += static_cast<std::uint64_t>(n);
          (void)::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&receiver),
                         sizeof receiver);
        }
      }
    }
  }
  const std::uint64_t stall_after_;
  std::atomic<std::uint64_t> passed_{0};
  int front_ = -1, back_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A test writes files under owned, publishes them, copies manifest_hash to first_manifest_hash and
// calls round(), as often as it likes. Members are destroyed in reverse order, so rt, standing
// first, outlives the store, publisher and fetcher.
struct RoundTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt =
      *runtime::Runtime::build({.workers = 2, .thread_name = "round", .blocking_threads = 4});
  testing::TempDir dir;
  fs::path owned = dir.path() / "owned";
  fs::path cache = dir.path() / "cache";
  fs::path folder = dir.path() / "received";
  SigningKey signing = new_signing_key();
  VorleId vorle_id{signing.public_key()};
  std::array<std::uint8_t, 32> vorle_key{};
  std::shared_ptr<const Cipher> cipher;
  std::optional<tp::Publisher> publisher;
  std::shared_ptr<store::StateStore> store;
  std::optional<tp::Fetcher> fetcher;
  // The number of the last version published in the normal way. It is raised before use, so the
  // first version is 1, the number the ticket carries.
  std::uint64_t seq = 0;
  // Overwritten by each publish; a test that needs the first version's hash later has to copy it.
  blobs::Hash manifest_hash;
  // Not reset between rounds, so a test measures one round by the difference between two readings.
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);

  void SetUp() override {
    // A fixed key, cut to a byte at each step: i = 0 gives 5, and i = 20 gives 265, which wraps to
    // 9. The signing key, in contrast, is new for each test.
    for (std::size_t i = 0; i < 32; ++i) vorle_key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    cipher = derive_blob_keys(CipherId::XChaCha20Poly1305, vorle_key);
    fs::create_directories(owned);
    fs::create_directories(folder);
    fs::create_directories(cache / "outboards");
    auto opened = store::open_state_database(dir.path() / "data");
    ASSERT_TRUE(opened);
    store = *opened;
    store::JoinedVorle row;
    row.vorle_id = vorle_id;
    row.output_dir = folder;
    row.joined_at_ms = 1000;
    row.kind = store::OwningProgram::Cli;
    ASSERT_TRUE(store->add_joined_vorle(row));
    // The closure holds its captures by reference and lives until block_on returns, which is as
    // long as the coroutine needs it. Checks inside use EXPECT, since the plain return in ASSERT
    // is not allowed in a coroutine.
    rt->block_on([&]() -> Task<void> {
      tp::EndpointOptions o(net::SecretKey::generate());
      o.probe = tp::init_shared_probe();
      o.local_only = true;
      // Port 0 lets the system choose. The receiver reuses this address below and still gets a
      // port of its own.
      o.bind_addr = net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      std::vector<std::string> none;
      auto ep = co_await tp::bind_endpoint(none, o);
      EXPECT_TRUE(ep);
      tp::PublisherOptions po{vorle_id, cache, disk::new_disk_turns(disk::system_turn_clock()), tp::kRelayOnlyAfter};
      publisher = tp::start_publisher(*rt, *ep, po);
      tp::EndpointOptions r(net::SecretKey::generate());
      r.local_only = true;
      r.bind_addr = o.bind_addr;
      auto f = co_await tp::new_fetcher(*rt, std::move(r), dir.path() / "joined");
      EXPECT_TRUE(f);
      if (f) fetcher.emplace(std::move(*f));
    }());
    // The fatal check left out of the coroutine: a fetcher that could not be made ends the test
    // here, before the body uses it.
    ASSERT_TRUE(fetcher);
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so either optional may be empty.
  // The receiver is closed first, while its owner still runs.
  void TearDown() override {
    if (fetcher) rt->block_on(tp::close_fetcher(std::move(*fetcher), true));
    if (publisher) rt->block_on(tp::shutdown_publisher(*publisher));
  }

  // What a lying owner changes in a version it publishes.
  struct Lies {
    // Edits a copy of the entries just before encoding; the files served stay as they are.
    std::function<void(std::vector<ManifestEntry>&)> entries;
    std::optional<std::vector<std::uint8_t>> plaintext;  // in place of the encoded manifest
    const SigningKey* signer = nullptr;                  // in place of the vorle's key
    // Used as given and does not advance the fixture's counter, so the next normal publish
    // continues from the old number.
    std::optional<std::uint64_t> seq;
    // Text replaced in the encoded manifest (the same length), for what the encoder refuses.
    std::optional<std::pair<std::string, std::string>> patch;
  };

  // Publishes the owned folder's files (all ready) as the next version.
  void publish(const std::vector<std::string>& names, bool partial = false,
               const std::vector<std::string>& held = {}) {
    publish_lying(names, partial, held, Lies{});
  }
  // Hashes the files, builds and signs the manifest, then hands record and files to the publisher.
  // Names in held are listed in the manifest but left out of the ready files, so the receiver
  // learns of them while the owner has them not ready.
  void publish_lying(const std::vector<std::string>& names, bool partial,
                     const std::vector<std::string>& held, const Lies& lies) {
    std::vector<ManifestEntry> entries;
    std::unordered_map<blobs::Hash, transport::ReadyFile> ready;
    auto sorted = names;
    // The index stored with each ready file is its position among the entries, so both must come
    // from the same sorted list.
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) {
      auto hashed = hash_file(sorted[i], owned / sorted[i], cipher, nullptr, cache / "outboards");
      ASSERT_TRUE(hashed);
      entries.push_back(hashed->entry);
      int fd = ::open((owned / sorted[i]).c_str(), O_RDONLY);
      auto state = ready_state_of_fd(fd);
      ::close(fd);
      if (std::find(held.begin(), held.end(), sorted[i]) == held.end())
        ready.emplace(hashed->entry.blob_hash, transport::ReadyFile{hashed->plaintext_hash, i, *state});
    }
    // The publisher serves the files it has; only the receiver's copy of the manifest lies.
    auto manifest = std::make_shared<const Manifest>(Manifest{"Holiday", partial, entries});
    Manifest told = *manifest;
    if (lies.entries) lies.entries(told.entries);
    std::vector<std::uint8_t> encoded;
    if (lies.plaintext) {
      encoded = *lies.plaintext;
    } else {
      auto made = encode_manifest(told);
      ASSERT_TRUE(made);
      encoded.assign(made->begin(), made->end());
    }
    // Patched before enciphering, so the hash and signature below cover the altered bytes.
    if (lies.patch) {
      const auto& [from, to] = *lies.patch;
      auto at = std::search(encoded.begin(), encoded.end(), from.begin(), from.end());
      ASSERT_NE(at, encoded.end());
      std::copy(to.begin(), to.end(), at);
    }
    auto blob = *encipher_bytes(encoded, cipher);
    // The hash is taken over the enciphered bytes. A false manifest therefore still matches its
    // signed record, and only its content can give it away.
    manifest_hash = blobs::Hash{blake3::hash(std::span<const std::uint8_t>(blob))};
    const std::uint64_t record_seq = lies.seq ? *lies.seq : ++seq;
    auto record = sign_manifest_record(lies.signer ? *lies.signer : signing, record_seq, manifest_hash);
    // This must come first: its result is the file list that the version served below needs.
    auto served = rt->block_on(tp::publish_served_version(*publisher, blob, manifest, record));
    ASSERT_TRUE(served);
    transport::ReadyVersion version;
    version.roots.own.path = owned;
    version.files = *served;
    version.ready = std::move(ready);
    version.identity = manifest_hash;
    tp::serve_version_files(*publisher, cipher, std::move(version));
  }

  // Keeps naming version 1 and its hash however many versions follow, like a ticket handed out
  // once. The test must have set first_manifest_hash after its first publish.
  Ticket ticket() {
    if (ticket_given) return *ticket_given;
    Ticket t;
    t.vorle_id = vorle_id;
    t.node_id.bytes = publisher->endpoint().node_id().bytes;
    t.seq = 1;
    t.manifest_hash = first_manifest_hash;
    auto at = dial_at ? *dial_at : publisher->endpoint().bound_addresses().front();
    Ipv4Hint hint;
    hint.address = at.address().to_v4().to_bytes();
    hint.port = at.port();
    t.hints = {hint};
    t.vorle_key = vorle_key;
    return t;
  }
  blobs::Hash first_manifest_hash;
  std::optional<Ticket> ticket_given;  // another owner's (a scripted one)
  // Where the receiver dials the owner (a relay in front of it); none: the owner itself.
  std::optional<net::SocketAddr> dial_at;

  // Lives across calls of round(), so a refusal placed here, or saved by one round, is seen by the
  // next.
  RetryState retry;
  std::optional<std::uint64_t> current_version;
  std::shared_ptr<disk::Disks> disks;  // none: the system's

  EventSink sink;
  std::vector<DownloadEvent> events;
  std::optional<Timing> timing;
  // Counts by position in the event variant, so the constants below must follow the order of its
  // alternatives.
  std::size_t count(std::size_t kind) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.index() == kind; }));
  }

  // Runs one round on a fresh connection and blocks until it ends. The saved row and floor are
  // read anew each time, so a second call sees what the first recorded. A failed dial comes back
  // as a DownloadError, like a failed round.
  std::expected<RoundOutcome, DownloadError> round(std::shared_ptr<std::atomic<bool>> stop = nullptr) {
    auto joined = *store->joined_vorle(vorle_id);
    auto floor = *store->record_floor(vorle_id);
    // Everything comes in as a parameter, because a coroutine copies its parameters into its frame
    // while captures stay in the closure.
    auto run = [](RoundTest* t, std::optional<store::JoinedVorle> joined, std::optional<store::VersionRef> floor,
                  std::shared_ptr<std::atomic<bool>> stop) -> Task<std::expected<RoundOutcome, DownloadError>> {
      t->events.clear();
      auto tk = t->ticket();
      auto c = co_await tp::start_fetcher(*t->fetcher, tk);
      if (!c) co_return std::unexpected(DownloadError(c.error()));
      RoundInputs in;
      in.rt = t->rt.get();
      in.connection = &*c;
      in.store = t->store;
      in.vorle = tk;
      in.joined = joined ? *joined : store::JoinedVorle{};
      in.floor = floor;
      in.folder = t->folder;
      in.disks = t->disks;
      in.received = t->received;
      in.stop = stop;
      in.retry = &t->retry;
      in.current_version = &t->current_version;
      if (t->timing) in.timing = *t->timing;
      // The event is recorded before the test's sink is asked, so the one that stops a round is
      // counted too.
      in.sink = [t](const DownloadEvent& e) {
        t->events.push_back(e);
        return t->sink ? t->sink(e) : false;
      };
      auto r = co_await download_round(std::move(in));
      // The round holds only a pointer to c, so the connection is closed after the round has
      // ended, whether it succeeded or failed.
      tp::close_fetch_connection(std::move(*c));
      co_return r;
    };
    return rt->block_on(run(this, joined, floor, std::move(stop)));
  }
};

// Event kinds by position.
inline constexpr std::size_t kRoomNeeded = 8, kFileFetched = 18, kFileLanded = 19, kFileKept = 20, kAlreadyInPlace = 21,
                      kFileCopied = 24;

}  // namespace brennoak::core::download
