// Download rounds against a real owner over loopback QUIC: the publisher serves a signed record,
// the enciphered manifest and made file blobs; the receiver fetches into real batch stores and a
// real state database and lands the files in a real folder.
#include "core/download/round/round.h"
#include "core/download/round/blocking.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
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

namespace brennoak::core::download {
namespace {

namespace fs = std::filesystem;
namespace tp = transport::peer;
namespace net = brennoak::peer;
using runtime::Task;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 991);
  return v;
}
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

ManifestEntry entry_of(std::string path, std::uint64_t size, std::uint8_t fill) {
  ManifestEntry e{std::move(path), size, 0, {}};
  e.blob_hash.bytes.fill(fill);
  e.blob_hash.bytes[0] = fill;
  return e;
}

TEST(SplitBatches, BoundsOfFilesAndBytes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> starts;
  };
  std::vector<std::uint64_t> many(513, 1);
  std::vector<Case> cases{
      {"none", {}, {}},
      {"512 files", std::vector<std::uint64_t>(512, 1), {0}},
      {"513 files", many, {0, 512}},
      {"600 + 500 MiB", {600 * MiB, 500 * MiB}, {0, 1}},
      {"512 + 512 MiB is exactly 1 GiB", {512 * MiB, 512 * MiB}, {0}},
      {"a large entry stands alone", {10, 3 * 1024 * MiB, 10}, {0, 1, 2}},
      // A sum near the top of u64 must not wrap into "fits".
      {"no wrapping", {UINT64_MAX - 5, 10}, {0, 1}},
      {"no wrapping after a large first entry", {2 * 1024 * MiB, UINT64_MAX}, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ManifestEntry> entries;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      entries.push_back(entry_of("f" + std::to_string(i), c.sizes[i], static_cast<std::uint8_t>(i % 250 + 1)));
    auto batches = split_batches(entries, kBatchMaxBytes, kBatchMaxFiles);
    std::vector<std::size_t> starts;
    std::size_t next = 0;
    for (const auto& b : batches) {
      starts.push_back(b.start);
      EXPECT_EQ(b.start, next) << c.name;
      next = b.end;
    }
    EXPECT_EQ(next, entries.size()) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
  }
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 513; ++i) entries.push_back(entry_of("f", 1, 0x01));
  entries[512].blob_hash.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  auto batches = split_batches(entries, kBatchMaxBytes, kBatchMaxFiles);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].name, "b0-0101010101010101");
  EXPECT_EQ(batches[1].name, "b1-0123456789abcdef");
}

// What landing holds beside the files: the largest large blob (it lands alone) and the largest
// small blobs a queue and a landing window hold; files not fetched, and blobs that land from
// memory, hold nothing.
TEST(LandingRoom, TheBlobsLandingHoldsAtItsPeak) {
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  auto blob = [&](std::uint64_t n) { return blob_size(*cipher, n).value(); };
  auto entry = [](std::uint64_t size) {
    ManifestEntry e;
    e.size = size;
    return e;
  };
  struct Case {
    std::vector<std::pair<std::uint64_t, PlaceState::Kind>> files;
    std::uint64_t room;
  };
  const std::uint64_t big = 50'000'000, mid = 6'000'000, one = 1'000'000;
  std::vector<std::pair<std::uint64_t, PlaceState::Kind>> many;
  for (int i = 0; i < 60; ++i) many.push_back({one + static_cast<std::uint64_t>(i), PlaceState::Free});
  std::uint64_t many_room = 0;
  for (int i = 59; i >= 60 - static_cast<int>(kQueueFiles + kLandingFiles); --i) many_room += blob(one + i);
  const std::vector<Case> cases = {
      {{}, 0},
      {{{100, PlaceState::Free}, {16'000, PlaceState::Free}}, 0},
      {{{big, PlaceState::Free}, {mid, PlaceState::Free}}, blob(big)},
      {{{big, PlaceState::InPlace}, {mid, PlaceState::OwnCopy}, {mid, PlaceState::LeftOut}}, 0},
      {{{mid, PlaceState::Free}, {one, PlaceState::Free}, {100, PlaceState::Free}}, blob(mid) + blob(one)},
      {many, many_room},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<ManifestEntry> entries;
    std::vector<PlaceState> states;
    for (auto [size, kind] : cases[i].files) {
      entries.push_back(entry(size));
      states.push_back(PlaceState{kind});
    }
    EXPECT_EQ(landing_room(entries, states, *cipher), cases[i].room) << "case " << i;
  }
}

TEST(PartialFolder, OnlyOurOwnNamesAreRemoved) {
  testing::TempDir dir;
  auto partial = dir.path() / ".brennoak-partial";
  const std::string hex(64, 'a');
  const std::vector<std::string> ours{".brennoak-here", ".brennoak-here.new", hex + ".blob", hex + ".plain",
                                      hex + ".copy"};
  for (const auto& name : ours) write_file(partial / name, {1});
  EXPECT_TRUE(remove_partial_folder(partial));
  EXPECT_FALSE(fs::exists(partial));

  // A user's folder and a file that is not named after a blob stay, and so does the folder.
  write_file(partial / ".brennoak-here", {1});
  write_file(partial / "mine" / "notes.txt", {1});
  write_file(partial / (hex + ".txt"), {1});
  EXPECT_TRUE(remove_partial_folder(partial));
  EXPECT_TRUE(fs::exists(partial / "mine" / "notes.txt"));
  EXPECT_TRUE(fs::exists(partial / (hex + ".txt")));
  EXPECT_FALSE(fs::exists(partial / ".brennoak-here"));
  EXPECT_TRUE(remove_partial_folder(dir.path() / "missing"));
}

TEST(LandFile, ABlobLongerOrShorterThanAnnouncedIsNeverPlaced) {
  testing::TempDir dir;
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  auto plain = pattern(200'000, 3);
  auto blob = *encipher_bytes(plain, cipher);
  auto partial = dir.path() / "recv" / ".brennoak-partial";
  fs::create_directories(partial);
  write_file(partial / ".brennoak-here", {});
  for (std::uint64_t size : {std::uint64_t{199'999}, std::uint64_t{1000}, std::uint64_t{200'001}}) {
    write_file(partial / "x.blob", blob);
    ManifestEntry e{"a.bin", size, 1'700'000'000, {}};
    auto r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "a.bin", e, PlaceState{});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<download_error::SizeMismatch>()) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("a.bin: expected " + std::to_string(size) + " bytes, got "));
    EXPECT_FALSE(fs::exists(partial / "x.plain"));
    EXPECT_FALSE(fs::exists(dir.path() / "recv" / "a.bin"));
    // Cut off at the size, not after deciphering all of it.
    if (size < 200'000) {
      auto got = r.error().get<download_error::SizeMismatch>()->got;
      EXPECT_LE(got, size + 65'536);
    }
  }
  write_file(partial / "x.blob", blob);
  ManifestEntry e{"a.bin", 200'000, 1'700'000'000, {}};
  auto r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "a.bin", e, PlaceState{});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ(read_file(dir.path() / "recv" / "a.bin"), plain);
  EXPECT_FALSE(fs::exists(partial / "x.blob"));
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "recv" / "a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  // A place taken since it was found free, or an own copy changed since: kept, nothing written,
  // no temporary file left.
  write_file(dir.path() / "recv" / "b.bin", {'u'});
  write_file(partial / "x.blob", blob);
  r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "b.bin", e, PlaceState{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(dir.path() / "recv" / "b.bin"), std::vector<std::uint8_t>{'u'});
  EXPECT_FALSE(fs::exists(partial / "x.plain"));
  write_file(partial / "x.blob", blob);
  FileStamp old{1, 1, 1};
  r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "a.bin", e,
                PlaceState::own_copy(old));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(dir.path() / "recv" / "a.bin"), plain);
  EXPECT_FALSE(fs::exists(partial / "x.plain"));
}

// The partial folder swapped for a link after the fetch looked at it, the link's target made to
// look like the receiver's own (here mark and blob): the landing makes nothing there.
TEST(LandFile, APartialFolderSwappedForALinkGetsNothingOutside) {
  testing::TempDir dir;
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  auto blob = *encipher_bytes(pattern(50'000, 4), cipher);
  const auto recv = dir.path() / "recv";
  const auto partial = recv / ".brennoak-partial";
  const auto outside = dir.path() / "outside";
  fs::create_directories(partial);
  fs::create_directories(outside);
  for (const auto& at : {partial, outside}) {
    write_file(at / ".brennoak-here", {});
    write_file(at / "x.blob", blob);
  }
  fs::rename(partial, recv / "aside");
  fs::create_directory_symlink(outside, partial);
  ManifestEntry e{"a.bin", 50'000, 1'700'000'000, {}};
  auto r = land_file(*cipher, partial / "x.blob", partial / "x.plain", recv, "a.bin", e, PlaceState{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error on " + partial.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(outside / "x.plain"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(recv / "a.bin"));
}

// A job the runtime drops before it runs (it shuts down) ends the awaiting task with the fatal
// error, never an error value of the download.
TEST(Blocking, AJobTheRuntimeDroppedIsAFatalErrorOfTheAwaitingTask) {
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "lost", .blocking_threads = 1});
  rt->blocking_pool().stop();
  auto awaiting = [](runtime::Runtime& rt) -> Task<std::string> {
    auto r = co_await blocking(rt, [] { return std::expected<int, DownloadError>(1); });
    co_return r ? std::string("a value") : "the error value " + r.error().message();
  };
  try {
    ADD_FAILURE() << rt->block_on(awaiting(*rt));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "blocking task was cancelled: the runtime shut down before it ran");
  }
}

TEST(DecideRetry, TheRetryTable) {
  using namespace std::chrono_literals;
  RetryState st;
  auto interrupted = DownloadError(TransportError(transport_error::Interrupted{"reset"}));
  // Five pauses of 1..5 s without progress, then the end.
  std::vector<std::int64_t> pauses;
  for (int i = 0; i < 6; ++i) {
    auto step = decide_retry(st, interrupted, 5, 100);
    if (!step.again) break;
    EXPECT_TRUE(step.tell_interrupted);
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(step.delay).count());
  }
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // Progress since the last one starts again at 1 s.
  auto step = decide_retry(st, interrupted, 5, 101);
  EXPECT_TRUE(step.again);
  EXPECT_EQ(step.delay, 1s);

  RetryState refused;
  auto refusal = DownloadError(TransportError(transport_error::Refused{}));
  EXPECT_TRUE(decide_retry(refused, refusal, 5, 0).again);
  ASSERT_TRUE(refused.refused);
  EXPECT_EQ(refused.refused->first, 5u);
  EXPECT_FALSE(decide_retry(refused, refusal, 5, 0).again);  // one still saved
  refused.refused.reset();
  refused.refused_count = 10;
  EXPECT_FALSE(decide_retry(refused, DownloadError(TransportError(transport_error::OwnerFailed{})), 5, 0).again);

  RetryState other;
  EXPECT_EQ(decide_retry(other, DownloadError(download_error::SeekingDirectPath{}), 1, 0).delay, 0ms);
  EXPECT_TRUE(decide_retry(other, DownloadError(download_error::SeekingDirectPath{}), 1, 0).again);
  step = decide_retry(other, DownloadError(TransportError(transport_error::NotReady{})), 1, 0);
  EXPECT_TRUE(step.again);
  EXPECT_EQ(step.delay, 250ms);
  for (const auto& e : {DownloadError(TransportError(transport_error::Corrupt{})),
                        DownloadError(download_error::Cancelled{}),
                        DownloadError(TransportError(transport_error::Unreachable{"x"}))})
    EXPECT_FALSE(decide_retry(other, e, 1, 0).again) << e.message();
}


// A loopback UDP relay in front of the owner. It passes datagrams both ways until the owner has
// sent `stall_after` bytes through it, then drops everything: an owner that goes silent in the
// middle of a transfer, with no close, as a hung computer or a lost network does.
class StallingRelay {
 public:
  StallingRelay(const net::SocketAddr& owner, std::uint64_t stall_after) : stall_after_(stall_after) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(owner.port());
    auto bytes = owner.address().to_v4().to_bytes();
    std::memcpy(&to.sin_addr, bytes.data(), 4);
    EXPECT_EQ(::connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::pipe(wake_), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingRelay() {
    EXPECT_EQ(::write(wake_[1], "x", 1), 1);
    thread_.join();
    for (int fd : {front_, back_, wake_[0], wake_[1]}) ::close(fd);
  }
  net::SocketAddr address() const {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&at), &len);
    return net::SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port));
  }
  std::uint64_t passed() const { return passed_.load(); }

 private:
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in receiver{};
    bool known = false;
    for (;;) {
      pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      if (fds[0].revents) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          receiver = from;
          known = true;
          if (passed_.load() < stall_after_) (void)::send(back_, buf.data(), static_cast<std::size_t>(n), 0);
        }
      }
      if (fds[1].revents) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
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
  std::uint64_t seq = 0;
  blobs::Hash manifest_hash;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);

  void SetUp() override {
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
    rt->block_on([&]() -> Task<void> {
      tp::EndpointOptions o(net::SecretKey::generate());
      o.probe = tp::init_shared_probe();
      o.local_only = true;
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
    ASSERT_TRUE(fetcher);
  }
  void TearDown() override {
    if (fetcher) rt->block_on(tp::close_fetcher(std::move(*fetcher), true));
    if (publisher) rt->block_on(tp::shutdown_publisher(*publisher));
  }

  // What a lying owner changes in a version it publishes.
  struct Lies {
    std::function<void(std::vector<ManifestEntry>&)> entries;
    std::optional<std::vector<std::uint8_t>> plaintext;  // in place of the encoded manifest
    const SigningKey* signer = nullptr;                  // in place of the vorle's key
    std::optional<std::uint64_t> seq;
    // Text replaced in the encoded manifest (the same length), for what the encoder refuses.
    std::optional<std::pair<std::string, std::string>> patch;
  };

  // Publishes the owned folder's files (all ready) as the next version.
  void publish(const std::vector<std::string>& names, bool partial = false,
               const std::vector<std::string>& held = {}) {
    publish_lying(names, partial, held, Lies{});
  }
  void publish_lying(const std::vector<std::string>& names, bool partial,
                     const std::vector<std::string>& held, const Lies& lies) {
    std::vector<ManifestEntry> entries;
    std::unordered_map<blobs::Hash, transport::ReadyFile> ready;
    auto sorted = names;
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
    if (lies.patch) {
      const auto& [from, to] = *lies.patch;
      auto at = std::search(encoded.begin(), encoded.end(), from.begin(), from.end());
      ASSERT_NE(at, encoded.end());
      std::copy(to.begin(), to.end(), at);
    }
    auto blob = *encipher_bytes(encoded, cipher);
    manifest_hash = blobs::Hash{blake3::hash(std::span<const std::uint8_t>(blob))};
    const std::uint64_t record_seq = lies.seq ? *lies.seq : ++seq;
    auto record = sign_manifest_record(lies.signer ? *lies.signer : signing, record_seq, manifest_hash);
    auto served = rt->block_on(tp::publish_served_version(*publisher, blob, manifest, record));
    ASSERT_TRUE(served);
    transport::ReadyVersion version;
    version.roots.own.path = owned;
    version.files = *served;
    version.ready = std::move(ready);
    version.identity = manifest_hash;
    tp::serve_version_files(*publisher, cipher, std::move(version));
  }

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

  RetryState retry;
  std::optional<std::uint64_t> current_version;

  EventSink sink;
  std::vector<DownloadEvent> events;
  std::optional<Timing> timing;
  std::size_t count(std::size_t kind) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.index() == kind; }));
  }

  std::expected<RoundOutcome, DownloadError> round(std::shared_ptr<std::atomic<bool>> stop = nullptr) {
    auto joined = *store->joined_vorle(vorle_id);
    auto floor = *store->record_floor(vorle_id);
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
      in.received = t->received;
      in.stop = stop;
      in.retry = &t->retry;
      in.current_version = &t->current_version;
      if (t->timing) in.timing = *t->timing;
      in.sink = [t](const DownloadEvent& e) {
        t->events.push_back(e);
        return t->sink ? t->sink(e) : false;
      };
      auto r = co_await download_round(std::move(in));
      tp::close_fetch_connection(std::move(*c));
      co_return r;
    };
    return rt->block_on(run(this, joined, floor, std::move(stop)));
  }
};

TEST_F(RoundTest, ATreeLandsByteForByteAndARejoinFetchesNothing) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "sub" / "big.bin", pattern(300'000, 2));
  write_file(owned / "sub" / "deeper" / "c.txt", pattern(1, 3));
  write_file(owned / "empty", {});
  write_file(owned / "twin.txt", pattern(5000, 1));  // the same content as a.txt
  std::vector<std::string> names{"a.txt", "sub/big.bin", "sub/deeper/c.txt", "empty", "twin.txt"};
  publish(names);
  first_manifest_hash = manifest_hash;

  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seq, 1u);
  EXPECT_EQ(done->files, 5u);
  EXPECT_EQ(done->bytes, 310'001u);
  EXPECT_EQ(done->in_place, 0u);
  EXPECT_EQ(done->kept, 0u);
  EXPECT_TRUE(done->recorded_complete);
  for (const auto& n : names) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
  EXPECT_FALSE(fs::exists(folder / ".brennoak-partial"));
  auto joined = *store->joined_vorle(vorle_id);
  ASSERT_TRUE(joined && joined->completed);
  EXPECT_EQ(joined->completed->seq, 1u);
  EXPECT_EQ(joined->completed->manifest_hash, manifest_hash);
  EXPECT_EQ(joined->name, "Holiday");
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 5u);
  EXPECT_EQ((*store->record_floor(vorle_id))->seq, 1u);
  const auto first_received = received->load();
  EXPECT_GE(first_received, 305'001u);  // twin.txt came from the batch store

  // A rejoin: every file is in place, no blob is fetched.
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->in_place, 5u);
  EXPECT_TRUE(done->recorded_complete);
  EXPECT_EQ(received->load(), first_received);

  // The owner changes a file: the next version brings it, and only it.
  write_file(owned / "sub" / "deeper" / "c.txt", pattern(70'000, 9));
  publish(names);
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seq, 2u);
  EXPECT_EQ(done->in_place, 4u);
  EXPECT_EQ(read_file(folder / "sub" / "deeper" / "c.txt"), pattern(70'000, 9));
  EXPECT_EQ((*store->joined_vorle(vorle_id))->completed->seq, 2u);
  EXPECT_LT(received->load() - first_received, 100'000u);
}

TEST_F(RoundTest, AUsersFileIsKeptAndThePartialVersionIsNotRecorded) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.txt", pattern(6000, 2));
  publish({"a.txt", "b.txt"}, /*partial=*/true);
  first_manifest_hash = manifest_hash;
  write_file(folder / "b.txt", {'m', 'i', 'n', 'e'});

  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<VersionPartial>(*r));
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
  EXPECT_EQ(read_file(folder / "b.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);

  publish({"a.txt", "b.txt"});
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kept, 1u);
  EXPECT_EQ(done->in_place, 1u);
  EXPECT_FALSE(done->recorded_complete);
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
  EXPECT_EQ(read_file(folder / "b.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
}

TEST_F(RoundTest, AFileTheOwnerStillPreparesEndsTheRoundAndWhatLandedStays) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.bin", pattern(100'000, 2));
  write_file(owned / "c.txt", pattern(3000, 3));
  publish({"a.txt", "b.bin", "c.txt"}, false, {"b.bin"});
  first_manifest_hash = manifest_hash;
  // Virtual time: the queue's pauses between attempts pass at once.
  auto virtual_now = std::make_shared<Clock::time_point>(Clock::now());
  std::vector<std::int64_t> pauses;
  timing = Timing{[virtual_now] { return *virtual_now; },
                  [virtual_now, &pauses](Clock::duration d) -> Task<void> {
                    *virtual_now += d;
                    if (d > Clock::duration::zero())
                      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                    co_return;
                  }};
  const auto started = *virtual_now;
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner is still preparing this data; asking again shortly");
  EXPECT_GE(*virtual_now - started, std::chrono::seconds(300));
  EXPECT_EQ(count(25), 1u);  // OwnerPreparing, once
  EXPECT_FALSE(pauses.empty());
  timing.reset();
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
  EXPECT_EQ(read_file(folder / "c.txt"), pattern(3000, 3));
  EXPECT_FALSE(fs::exists(folder / "b.bin"));
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 2u);  // what landed is recorded
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);

  // Once it is ready, the next round fetches only what is missing.
  publish({"a.txt", "b.bin", "c.txt"});
  const auto before = received->load();
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->in_place, 2u);
  EXPECT_TRUE(done->recorded_complete);
  EXPECT_LT(received->load() - before, 5000u + 100'000u);
  for (auto n : {"a.txt", "b.bin", "c.txt"}) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
}

TEST_F(RoundTest, ARefusedVersionIsDownloadedOnlyWhenANewerOneIsOffered) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  retry.refused.emplace(1, DownloadError(TransportError(transport_error::Refused{})));
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner refused to send this data");
  EXPECT_FALSE(retry.refused);  // taken
  EXPECT_FALSE(fs::exists(folder / "a.txt"));

  publish({"a.txt"});
  retry.refused.emplace(1, DownloadError(TransportError(transport_error::Refused{})));
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(current_version, 2u);
  EXPECT_FALSE(retry.refused);
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
}

TEST_F(RoundTest, StaleBatchesOfEarlierRoundsGoAndOtherNamesStay) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  auto batches = dir.path() / "joined";
  fs::create_directories(batches / "b3-fedcba9876543210" / "data");
  fs::create_directories(batches / "with space");
  fs::create_directories(batches / "dot.ted");
  write_file(batches / "notes.txt", {1});
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", batches / "b4-0000000000000000");
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(batches / "b3-fedcba9876543210"));
  EXPECT_TRUE(fs::exists(batches / "with space"));
  EXPECT_TRUE(fs::exists(batches / "dot.ted"));
  EXPECT_TRUE(fs::exists(batches / "notes.txt"));
  EXPECT_TRUE(fs::exists(batches / "manifest"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside"));
  // This round's own batch is closed and removed once its files landed.
  for (const auto& e : fs::directory_iterator(batches))
    EXPECT_FALSE(e.path().filename().string().starts_with("b0-")) << e.path();
}

TEST_F(RoundTest, ARecordOlderThanTheFloorIsRejected) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ManifestRecord higher{vorle_id, 5, manifest_hash};
  ASSERT_TRUE(store->raise_record_floor(higher));
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<download_error::RecordRejected>()) << r.error().message();
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
}

TEST_F(RoundTest, AStopRequestCancelsTheRoundBeforeAnyFileLands) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto r = round(stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download was cancelled; run the same command again to resume");
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
}

// Event kinds by position.
constexpr std::size_t kRoomNeeded = 8, kFileFetched = 18, kFileLanded = 19, kFileKept = 20, kAlreadyInPlace = 21,
                      kFileCopied = 24;

TEST_F(RoundTest, ManySmallFilesFetchTogetherAndLandOnceEach) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    names.push_back("f/" + std::to_string(1000 + i));
    write_file(owned / names.back(), pattern(static_cast<std::size_t>(100 + i * 37), static_cast<std::uint8_t>(i)));
  }
  // The same content twice: fetched once, copied once.
  write_file(owned / "g" / "copy", pattern(100, 0));
  names.push_back("g/copy");
  publish(names);
  first_manifest_hash = manifest_hash;
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->recorded_complete);
  EXPECT_EQ(count(kFileFetched), 120u);
  EXPECT_EQ(count(kFileLanded), 120u);
  EXPECT_EQ(count(kFileCopied), 1u);
  for (const auto& n : names) EXPECT_EQ(read_file(folder / n), read_file(owned / n)) << n;
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 121u);
  // Room for what was still to fetch, every byte of it.
  std::uint64_t total = 0;
  for (const auto& n : names) total += fs::file_size(owned / n);
  ASSERT_EQ(count(kRoomNeeded), 1u);
  for (const auto& e : events) {
    if (auto* room = std::get_if<event::RoomNeeded>(&e)) {
      EXPECT_EQ(room->bytes, total);
    }
  }
}

TEST_F(RoundTest, AFileWrittenAtItsPlaceDuringTheRoundIsKeptAndTheVersionIsNotComplete) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.txt", pattern(6000, 2));
  publish({"a.txt", "b.txt"});
  first_manifest_hash = manifest_hash;
  // The user writes b.txt after the places were planned and before it lands.
  sink = [this](const DownloadEvent& e) {
    if (std::holds_alternative<event::RoomNeeded>(e)) write_file(folder / "b.txt", {'m', 'e'});
    return false;
  };
  auto r = round();
  ASSERT_TRUE(r) << r.error().message();
  auto* done = std::get_if<VersionDone>(&*r);
  ASSERT_TRUE(done);
  EXPECT_EQ(count(kFileKept), 1u);
  EXPECT_EQ(done->kept, 1u);
  EXPECT_FALSE(done->recorded_complete);
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
  EXPECT_EQ(read_file(folder / "b.txt"), (std::vector<std::uint8_t>{'m', 'e'}));
  EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
}

TEST_F(RoundTest, AStopAnswerEndsTheRoundWhereItIsAsked) {
  write_file(owned / "a.txt", pattern(5000, 1));
  write_file(owned / "b.txt", pattern(6000, 2));
  publish({"a.txt", "b.txt"});
  first_manifest_hash = manifest_hash;
  // Stop on the first landed file: it stays landed and recorded, and so does every file whose
  // entry step was already running.
  sink = [](const DownloadEvent& e) { return std::holds_alternative<event::FileLanded>(e); };
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the download was cancelled; run the same command again to resume");
  EXPECT_GE(count(kFileLanded), 1u);
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), count(kFileLanded));
  EXPECT_FALSE((*store->joined_vorle(vorle_id))->completed);
  // Stop at a file already in place: nothing is fetched.
  sink = nullptr;
  ASSERT_TRUE(round());
  const auto before = received->load();
  sink = [](const DownloadEvent& e) { return std::holds_alternative<event::AlreadyInPlace>(e); };
  r = round();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<download_error::Cancelled>());
  EXPECT_EQ(count(kAlreadyInPlace), 1u);
  EXPECT_EQ(count(kFileFetched), 0u);
  EXPECT_EQ(received->load(), before);
}

// A large file cut short keeps what arrived in its batch store; the next round says how much is
// there and asks the owner only for the rest.
TEST_F(RoundTest, ALargeFileCutShortResumesFromWhatItsBatchStoreHolds) {
  constexpr std::uint64_t size = 6 * 1024 * 1024;
  write_file(owned / "large.bin", pattern(size, 4));
  publish({"large.bin"});
  first_manifest_hash = manifest_hash;
  sink = [](const DownloadEvent& e) {
    const auto* p = std::get_if<event::FileProgress>(&e);
    return p && p->received > 2 * 1024 * 1024;
  };
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<download_error::Cancelled>()) << r.error().message();
  const auto first = received->load();
  ASSERT_GT(first, 2u * 1024 * 1024);

  sink = nullptr;
  r = round();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(folder / "large.bin"), pattern(size, 4));
  const event::LargeFileStarted* started = nullptr;
  const event::FileFetched* fetched = nullptr;
  for (const auto& e : events) {
    if (auto* p = std::get_if<event::LargeFileStarted>(&e)) started = p;
    if (auto* p = std::get_if<event::FileFetched>(&e)) fetched = p;
  }
  ASSERT_TRUE(started && fetched);
  // What was there: at least what had arrived when the stop was asked (pieces already read may
  // still have been stored after it).
  EXPECT_GE(started->present, 2u * 1024 * 1024);
  EXPECT_LT(started->present, size);
  EXPECT_EQ(fetched->already_local, started->present);
  // The rest, and only the rest (the blob is the file plus its header and tags).
  EXPECT_GT(fetched->received, 0u);
  EXPECT_LE(fetched->received + started->present, size + 65'536);
  EXPECT_EQ(received->load() - first, fetched->received);
}

// An owner that lies: each lie ends the round with the system's own words, raises no floor,
// writes nothing outside the receive folder and places nothing in it; what landed before stays.
TEST_F(RoundTest, ALyingOwnerGetsTheSystemsErrorAndNothingIsPlaced) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ASSERT_TRUE(round());
  write_file(owned / "b.bin", pattern(200'000, 5));
  const std::vector<std::string> names{"a.txt", "b.bin"};
  const SigningKey stranger = new_signing_key();
  auto entry_named = [](std::vector<ManifestEntry>& entries, const std::string& path) -> ManifestEntry& {
    return *std::find_if(entries.begin(), entries.end(), [&](const ManifestEntry& e) { return e.path == path; });
  };
  struct Case {
    const char* name;
    Lies lies;
    std::string message;
    bool listing = true;  // refused with the listing: the floor stays
  };
  auto lie = [](auto change) {
    Lies l;
    change(l);
    return l;
  };
  std::vector<Case> cases;
  cases.push_back({"signed by a stranger", lie([&](Lies& l) { l.signer = &stranger; }),
                   "the owner's manifest record was rejected: manifest record belongs to another vorle"});
  cases.push_back({"seq 1 again with another manifest", lie([](Lies& l) { l.seq = 1; }),
                   "the owner's manifest record was rejected: manifest record 1 names a different manifest than the "
                   "ticket with the same seq"});
  cases.push_back({"a path that climbs out",
                   lie([&](Lies& l) {
                     l.entries = [&](auto& entries) { entry_named(entries, "b.bin").path = "zz/escape.bin"; };
                     l.patch = {{"zz/escape.bin", "../escape.bin"}};
                   }),
                   "invalid path in manifest: ../escape.bin"});
  cases.push_back({"an absolute path",
                   lie([&](Lies& l) {
                     l.entries = [&](auto& entries) { entry_named(entries, "b.bin").path = "ztmp/escape.bin"; };
                     l.patch = {{"ztmp/escape.bin", "/tmp/escape.bin"}};
                   }),
                   "invalid path in manifest: /tmp/escape.bin"});
  cases.push_back({"a manifest that does not decode", lie([](Lies& l) { l.plaintext = std::vector<std::uint8_t>(100, 0xEE); }),
                   "unsupported manifest format version 238"});
  cases.push_back({"a blob longer than announced",
                   lie([&](Lies& l) { l.entries = [&](auto& entries) { entry_named(entries, "b.bin").size = 150'000; }; }),
                   "received data does not match its hash; the owner's copy is damaged", false});
  cases.push_back({"a size that wraps the sums",
                   lie([&](Lies& l) { l.entries = [&](auto& entries) { entry_named(entries, "b.bin").size = UINT64_MAX; }; }),
                   "b.bin: expected 18446744073709551615 bytes, got 200000", false});
  std::uint64_t floor_seq = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_lying(names, false, {}, c.lies);
    auto r = round();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(folder / "b.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.bin"));
    EXPECT_FALSE(fs::exists("/tmp/escape.bin"));
    if (c.listing) {
      EXPECT_EQ((*store->record_floor(vorle_id))->seq, floor_seq);
    }
    floor_seq = (*store->record_floor(vorle_id))->seq;
    EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
    EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
    if (fs::exists(folder / ".brennoak-partial")) {
      for (const auto& e : fs::directory_iterator(folder / ".brennoak-partial")) {
        EXPECT_EQ(e.path().extension(), e.path().filename() == ".brennoak-here" ? "" : ".blob") << e.path();
      }
    }
  }
}

std::uint64_t bytes_under(const fs::path& top) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

// An owner whose copy no longer matches what it announced, or who falls silent in the middle of
// a file: the round ends with the system's own words, places nothing, keeps what landed before,
// and the receiver holds no more than what it was sent.
TEST_F(RoundTest, AnOwnerWithADamagedCopyOrFallingSilentPlacesNothing) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kSize = 3 * 1024 * 1024;  // fetched by the queue, not alone
  constexpr std::uint64_t kStallAfter = 1024 * 1024;
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ASSERT_TRUE(round());
  std::optional<StallingRelay> relay;
  struct Case {
    const char* name;
    std::function<void()> lie;  // after the version is served
    std::string message;
    std::uint64_t most_held;
  };
  const Case cases[] = {
      // The owner's file changes under it without a trace in its size, inode or mtime: from the
      // middle on its bytes no longer match the hash it announced. The owner checks what it
      // sends, so it refuses there rather than putting wrong bytes on the wire.
      {"a copy changed unseen",
       [&] {
         const auto path = owned / "b.bin";
         struct stat st;
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::vector<std::uint8_t> junk(4096, 0x5A);
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), kSize / 2), static_cast<ssize_t>(junk.size()));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "the owner could not read its own copy of the data (it may be damaged); ask the owner to share again",
       kSize / 2 + 512 * 1024},
      {"an owner that falls silent",
       [&] {
         relay.emplace(publisher->endpoint().bound_addresses().front(), kStallAfter);
         dial_at = relay->address();
         fetcher->timeouts.get_silence = 2000ms;  // not the minute a real receiver waits
       },
       "the transfer was interrupted: the owner did not answer in time", kStallAfter + 512 * 1024},
  };
  std::uint8_t seed = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(owned / "b.bin", pattern(kSize, seed++));
    publish_lying({"a.txt", "b.bin"}, false, {}, Lies{});
    c.lie();
    auto held = [&] { return bytes_under(dir.path() / "joined") + bytes_under(folder / ".brennoak-partial"); };
    const std::uint64_t before = held();
    auto r = round();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(folder / "b.bin"));
    EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
    EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
    EXPECT_FALSE(store->joined_vorle(vorle_id).value()->completed->seq > 1);
    EXPECT_LE(held() - before, c.most_held);
  }
}

// An owner that lists a file smaller than the blob it serves: the fetch is cut off at the size
// the entry implies, before the blob can fill the receiver's disk, nothing is placed, and what
// the batch store took of it goes, so the next round is cut off the same way.
TEST_F(RoundTest, ABlobLargerThanItsEntryIsCutOffBeforeItFillsTheDisk) {
  write_file(owned / "a.txt", pattern(5000, 1));
  publish({"a.txt"});
  first_manifest_hash = manifest_hash;
  ASSERT_TRUE(round());
  struct Case {
    const char* name;
    std::uint64_t served;  // the file the owner has
    std::uint64_t listed;  // the size its entry says
  };
  const Case cases[] = {
      {"a 1-byte entry served as 64 MiB, through the queue", 64ull << 20, 1},
      {"a large entry served larger, fetched alone", 12ull << 20, kSmallFile + 1},
  };
  std::uint8_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(owned / "big.bin", pattern(c.served, seed++));
    Lies lies;
    lies.entries = [&](std::vector<ManifestEntry>& entries) {
      for (auto& e : entries)
        if (e.path == "big.bin") e.size = c.listed;
    };
    publish_lying({"a.txt", "big.bin"}, false, {}, lies);
    auto held = [&] { return bytes_under(dir.path() / "joined") + bytes_under(folder / ".brennoak-partial"); };
    const std::uint64_t before = held();
    for (int again = 0; again < 2; ++again) {
      auto r = round();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "received data does not match its hash; the owner's copy is damaged");
      EXPECT_FALSE(fs::exists(folder / "big.bin"));
      EXPECT_EQ(read_file(folder / "a.txt"), pattern(5000, 1));
      EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
      const std::uint64_t now = held();
      EXPECT_LE(now > before ? now - before : 0, kBlobChunkLen) << "round " << again;
    }
  }
}

// Bytes on the wire that do not match the hash the owner announced, then a manifest announced
// far over the cap. No real owner sends either (it checks what it sends), so a scripted one does,
// on both the record and the blob protocols: each round ends with the system's words at the cost
// of a chunk group or two, places nothing, and what landed before stays recorded.
TEST_F(RoundTest, WrongBytesOnTheWireOrAManifestOverTheCapPlaceNothing) {
  auto blob_of = [&](const std::vector<std::uint8_t>& plain) { return *encipher_bytes(plain, cipher); };
  auto hash_of = [](const std::vector<std::uint8_t>& blob) {
    return blobs::Hash{blake3::hash(std::span<const std::uint8_t>(blob))};
  };
  // The verified stream of the whole blob, its leaves taken from `sent` (the outboard stays true).
  auto stream_of = [](const std::vector<std::uint8_t>& blob, const std::vector<std::uint8_t>& sent) {
    auto tree = verified::hash_and_outboard(blob);
    verified::MemoryReadAt data(sent), outboard(tree.outboard);
    fake_owner::FakeAnswer a;
    a.bytes = *verified::encode_stream(blob.size(), verified::ChunkRanges::all(), data, outboard);
    return a;
  };
  auto manifest_blob = [&](std::vector<ManifestEntry> entries) {
    auto encoded = *encode_manifest(Manifest{"Holiday", false, std::move(entries)});
    return blob_of(encoded);
  };
  auto record_answer = [&](std::uint64_t n, const std::vector<std::uint8_t>& manifest) {
    auto record = encode_manifest_record(sign_manifest_record(signing, n, hash_of(manifest)));
    fake_owner::FakeAnswer a;
    a.bytes = {0};
    a.bytes.insert(a.bytes.end(), record.begin(), record.end());
    return a;
  };
  const auto a_plain = pattern(5000, 1);
  const auto b_plain = pattern(100'000, 5);
  const auto a_blob = blob_of(a_plain);
  const auto b_blob = blob_of(b_plain);
  auto tampered = b_blob;
  tampered[b_blob.size() / 2] ^= 1;
  const ManifestEntry a{"a.txt", a_plain.size(), 1'700'000'000, hash_of(a_blob)};
  const ManifestEntry b{"b.bin", b_plain.size(), 1'700'000'000, hash_of(b_blob)};
  const auto first = manifest_blob({a});
  const auto second = manifest_blob({a, b});

  fake_owner::FakeOwnerOptions o;
  o.alpn = tp::kRecordAlpn;
  // A third version whose manifest the owner says is 1 TiB, all of its first group sound:
  // the parents down the left edge of the tree (their right children made up), then the group.
  const std::uint64_t claimed = 1ull << 40;
  const auto group = pattern(16'384, 9);
  std::vector<blake3::ChainingValue> spine{blake3::chunk_group_cv(group, 0, false)};
  std::vector<blake3::ChainingValue> made_up;
  for (int level = 1; (1ull << level) <= claimed / 16'384; ++level) {
    blake3::ChainingValue right{};
    right.fill(static_cast<std::uint8_t>(level));
    made_up.push_back(right);
    spine.push_back(blake3::parent_cv(spine.back(), right, (1ull << level) == claimed / 16'384));
  }
  std::vector<std::uint8_t> huge_answer;
  for (int i = 0; i < 8; ++i) huge_answer.push_back(static_cast<std::uint8_t>(claimed >> (8 * i)));
  for (std::size_t k = made_up.size(); k-- > 0;) {
    huge_answer.insert(huge_answer.end(), spine[k].begin(), spine[k].end());
    huge_answer.insert(huge_answer.end(), made_up[k].begin(), made_up[k].end());
  }
  huge_answer.insert(huge_answer.end(), group.begin(), group.end());
  auto huge_record = encode_manifest_record(sign_manifest_record(signing, 3, blobs::Hash{spine.back()}));
  fake_owner::FakeAnswer third_record;
  third_record.bytes = {0};
  third_record.bytes.insert(third_record.bytes.end(), huge_record.begin(), huge_record.end());
  fake_owner::FakeAnswer huge;
  huge.bytes = huge_answer;
  o.answers = {record_answer(1, first), record_answer(2, second), third_record};
  o.more = {{blobs::get::kGetAlpn,
             {stream_of(first, first), stream_of(a_blob, a_blob), stream_of(second, second), stream_of(b_blob, tampered),
              huge},
             true}};
  auto owner = fake_owner::FakeOwner::start(*rt, std::move(o));
  ASSERT_TRUE(owner) << owner.error();
  Ticket t;
  t.vorle_id = vorle_id;
  t.node_id.bytes = owner->node_id().bytes;
  t.seq = 1;
  t.manifest_hash = hash_of(first);
  Ipv4Hint hint;
  hint.address = owner->address().address().to_v4().to_bytes();
  hint.port = owner->address().port();
  t.hints = {hint};
  t.vorle_key = vorle_key;
  ticket_given = t;

  auto landed = round();
  ASSERT_TRUE(landed) << landed.error().message();
  ASSERT_EQ(read_file(folder / "a.txt"), a_plain);
  auto r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "received data does not match its hash; the owner's copy is damaged");
  EXPECT_FALSE(fs::exists(folder / "b.bin"));
  EXPECT_EQ(read_file(folder / "a.txt"), a_plain);
  EXPECT_EQ(store->downloaded_files(vorle_id)->size(), 1u);
  EXPECT_EQ(store->joined_vorle(vorle_id).value()->completed->seq, 1u);
  EXPECT_EQ((*store->record_floor(vorle_id))->seq, 2u) << "the listing itself was sound";
  if (fs::exists(folder / ".brennoak-partial")) {
    for (const auto& e : fs::directory_iterator(folder / ".brennoak-partial"))
      EXPECT_EQ(e.path().filename(), ".brennoak-here") << "nothing deciphered from unverified bytes";
  }

  const std::uint64_t before = bytes_under(dir.path() / "joined");
  r = round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), DownloadError(BlobError(blob_error::TooLarge{claimed, kMaxManifestBlob})).message());
  EXPECT_LT(bytes_under(dir.path() / "joined") - before, 1024u * 1024) << "refused at its first chunk group";
  EXPECT_EQ((*store->record_floor(vorle_id))->seq, 2u) << "an unreadable manifest never becomes the floor";
  rt->block_on(owner->close());
}

}  // namespace
}  // namespace brennoak::core::download
