// A receiver's peak resident size while it lists a large version: an owner in this process
// publishes a manifest of BRENNOAK_BENCH_ENTRIES entries (default 1,048,576, the most a manifest
// may hold) with 200-byte paths, enciphered, over loopback QUIC; each run starts this program
// again as the receiver, which fetches the record and the manifest blob into its batch store,
// deciphers and decodes it, as a round or a link's preview does, and holds the listing. The
// receiver's VmHWM is set beside the blob's size (goal: at most 3x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/loopback.h"
#include "core/blob/stream/stream.h"
#include "core/download/round/listing.h"
#include "core/ed25519/ed25519.h"
#include "core/keys/keys.h"
#include "core/manifest/record.h"
#include "core/store/sqlite/open.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/publisher.h"
#include "core/vorle_folder/vorle_folder.h"
#include "platform/blake3/blake3.h"

// One program plays both parts: started plainly it runs the benchmark, and started with the
// receiver flag it does a single listing and exits. The owner is built once, on first use, and
// serves from the parent process, while each iteration spawns a child that gets the ticket and a
// data folder as arguments. The child prints one line of figures to a stdout redirected into a
// file, which the parent parses after the child has exited. A process per run is needed because
// VmHWM is a high-water mark of the whole process and would otherwise include the owner and
// earlier runs. The parsed figures gather in `runs`, which the closing summary reads.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tp = brennoak::core::transport::peer;
using namespace brennoak;
using runtime::Task;

constexpr const char* kReceiverFlag = "--listing-receiver";

// Read again at each call: the owner builds its manifest from it and each run's count is checked
// against it, so the variable must not change in between.
std::size_t bench_entries() {
  if (const char* v = std::getenv("BRENNOAK_BENCH_ENTRIES")) return std::strtoull(v, nullptr, 10);
  return static_cast<std::size_t>(core::kMaxManifestEntries);
}

// `field` must include the colon, since the number is parsed right behind it: "VmHWM:   2048 kB"
// gives 2048, as stoull skips the blanks and stops at the unit. Gives 0 when no line starts with
// the field.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n));
  }
  return 0;
}

// Fixed bytes, wrapping at 256: 5, 18, 31 and so on, with index 20 giving 265 - 256 = 9. The same
// key derives the blob cipher and goes into the ticket.
std::array<std::uint8_t, 32> vorle_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return k;
}

// The receiver: lists the version the ticket names into a fresh data folder, then prints
// "<VmHWM KiB> <VmRSS KiB before> <entries> <seconds>".
int run_receiver(const std::string& ticket_text, const fs::path& data) {
  auto ticket = core::parse_ticket(ticket_text);
  // Each failing step has its own exit code, 2 to 5, which the parent reports within the wait
  // status.
  if (!ticket) return 2;
  auto rt = *runtime::Runtime::build({.workers = 2, .thread_name = "receiver", .blocking_threads = 4});
  auto opened = core::store::open_state_database(data);
  if (!opened) return 3;
  std::shared_ptr<core::store::StateStore> store = *opened;
  std::optional<tp::Fetcher> fetcher;
  // The coroutine hands its result out through captured references, which stay valid because
  // block_on waits for it to end.
  rt->block_on([&]() -> Task<void> {
    auto f = co_await tp::new_fetcher(*rt, bench::loopback_options(), data / "joined");
    if (f) fetcher.emplace(std::move(*f));
  }());
  if (!fetcher) return 4;
  // Taken once the runtime, database and fetcher exist, so it shows what the process holds before
  // the listing.
  const std::uint64_t before = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  std::size_t entries = 0;
  std::string failed;
  rt->block_on([&]() -> Task<void> {
    auto c = co_await tp::start_fetcher(*fetcher, *ticket);
    if (!c) {
      failed = c.error().message();
      co_return;
    }
    auto listing = co_await core::download::fetch_listing(*rt, *c, *ticket, *store, std::nullopt, nullptr);
    // Closed before the result is looked at, so a failed listing closes its connection too.
    tp::close_fetch_connection(std::move(*c));
    if (!listing) {
      failed = listing.error().message();
      co_return;
    }
    entries = listing->manifest->entries.size();
  }());
  const double seconds = bench::seconds_since(start);
  // The mark does not fall when memory is freed, so it can be read after the listing; reading it
  // before the fetcher closes keeps the closing out of it.
  const std::uint64_t peak = status_kib("VmHWM:");
  rt->block_on(tp::close_fetcher(std::move(*fetcher), false));
  if (!failed.empty()) {
    std::fprintf(stderr, "listing failed: %s\n", failed.c_str());
    return 5;
  }
  // The order must match what receive_once extracts.
  std::printf("%llu %llu %zu %.3f\n", static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(before), entries, seconds);
  return 0;
}

// The owner: a publisher on loopback serving one version of `bench_entries()` entries.
struct Owner {
  // Declared before the publisher so that it is destroyed after it, as the publisher runs on it.
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<tp::Publisher> publisher;
  std::string ticket_text;
  std::uint64_t blob_bytes = 0;
  fs::path dir;
};

Owner& owner() {
  static Owner o = [] {
    Owner w;
    w.dir = bench::bench_dir("listing");
    w.rt = *runtime::Runtime::build({.workers = 2, .thread_name = "owner", .blocking_threads = 2});
    const core::SigningKey signing = core::new_signing_key();
    const core::VorleId id{signing.public_key()};
    const auto key = vorle_key();
    auto cipher = core::derive_blob_keys(core::CipherId::XChaCha20Poly1305, key);
    auto manifest = std::make_shared<core::Manifest>();
    manifest->name = "Listing";
    const std::size_t n = bench_entries();
    manifest->entries.reserve(n);
    // 200 bytes each, in order: a folder of 1,024 files, a long name, the number.
    const std::string filler(200 - 6 - 11, 'n');
    // Zero padding keeps the paths in numeric order. Entry 1025 becomes "f0001/", 183 filler
    // letters and "0001025.bin": 6 + 183 + 11 = 200 bytes.
    for (std::size_t i = 0; i < n; ++i) {
      char head[32], tail[32];
      std::snprintf(head, sizeof head, "f%04zu/", i / 1024);
      std::snprintf(tail, sizeof tail, "%07zu.bin", i);
      core::ManifestEntry e{std::string(head) + filler + tail, 4096 + i, 1'700'000'000, {}};
      // The index, low byte first, makes each hash distinct: 1025 gives 1, 4 and then zeros.
      for (std::size_t b = 0; b < 8; ++b) e.blob_hash.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
      manifest->entries.push_back(std::move(e));
    }
    auto encoded = core::encode_manifest(*manifest);
    if (!encoded) std::abort();
    auto blob = *core::encipher_bytes(*encoded, cipher);
    // clear() alone would keep the capacity, so shrink_to_fit asks for the plain encoding's memory
    // back.
    encoded->clear();
    encoded->shrink_to_fit();
    // Size and hash are taken here because the blob is moved away when it is published. The hash
    // covers the enciphered bytes.
    w.blob_bytes = blob.size();
    const blobs::Hash hash{blake3::hash(std::span<const std::uint8_t>(blob))};
    const auto record = core::sign_manifest_record(signing, 1, hash);
    fs::create_directories(w.dir / "cache" / "outboards");
    auto ep = bench::bind_loopback(*w.rt, bench::loopback_options());
    if (!ep) std::abort();
    w.publisher = tp::start_publisher(*w.rt, std::move(*ep),
                                      tp::PublisherOptions{id, w.dir / "cache", bench::bench_disk_turns(), tp::kRelayOnlyAfter});
    if (!w.rt->block_on(tp::publish_served_version(*w.publisher, std::move(blob), manifest, record))) std::abort();
    core::Ticket t;
    t.vorle_id = id;
    t.node_id.bytes = w.publisher->endpoint().node_id().bytes;
    // Sequence number and hash must be those of the signed record.
    t.seq = 1;
    t.manifest_hash = hash;
    // The port is known only from the bound endpoint. The address must be IPv4, as to_v4 throws on
    // another kind.
    const auto at = w.publisher->endpoint().bound_addresses().front();
    core::Ipv4Hint hint;
    hint.address = at.address().to_v4().to_bytes();
    hint.port = at.port();
    t.hints = {hint};
    t.vorle_key = key;
    w.ticket_text = *core::encode_ticket(t);
    return w;
  }();
  return o;
}

struct Run {
  double peak_mib = 0, before_mib = 0, seconds = 0;
  std::size_t entries = 0;
};

// One receiver process; its figures, or an error text.
std::expected<Run, std::string> receive_once(const Owner& w, int index) {
  const fs::path data = w.dir / ("receiver-" + std::to_string(index));
  (void)core::remove_tree(data);
  fs::create_directories(data);
  const fs::path out = w.dir / "receiver.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is stdout, and truncating drops the previous run's line. Stderr is left alone, so
  // the receiver's error text still shows.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, kReceiverFlag, w.ticket_text, data.string()};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
  // list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(std::string("cannot start the receiver"));
  int status = 0;
  ::waitpid(pid, &status, 0);
  (void)core::remove_tree(data);
  // The number reported is the raw wait status, not the exit code: on Linux, exit code 3 reads as
  // 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the receiver failed with " + std::to_string(status));
  std::ifstream in(out);
  unsigned long long peak = 0, before = 0;
  Run r;
  if (!(in >> peak >> before >> r.entries >> r.seconds)) return std::unexpected(std::string("no figures"));
  r.peak_mib = double(peak) / 1024.0;
  r.before_mib = double(before) / 1024.0;
  return r;
}

std::vector<Run> runs;

void BM_ListingPeakRss(benchmark::State& state) {
  Owner& w = owner();
  int index = 0;
  for (auto _ : state) {
    auto r = receive_once(w, index++);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    if (r->entries != bench_entries()) {
      state.SkipWithError("the listing holds another number of entries");
      return;
    }
    // The receiver's own time, which covers connecting, fetching and decoding but not process
    // start or setup.
    state.SetIterationTime(r->seconds);
    runs.push_back(*r);
  }
  const double blob_mib = double(w.blob_bytes) / (1024.0 * 1024.0);
  state.counters["blob_MiB"] = blob_mib;
  // The counters show the last run, whereas the closing summary takes the median of the peaks.
  state.counters["peak_rss_MiB"] = runs.back().peak_mib;
  state.counters["peak_over_blob"] = runs.back().peak_mib / blob_mib;
}

BENCHMARK(BM_ListingPeakRss)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments.
  if (argc == 4 && std::strcmp(argv[1], kReceiverFlag) == 0) return run_receiver(argv[2], argv[3]);
  return bench::run_benchmarks(argc, argv, [] {
    // Without this check, a run with no results would build the whole owner below just to read its
    // blob size.
    if (runs.empty()) return;
    const double blob_mib = double(owner().blob_bytes) / (1024.0 * 1024.0);
    std::vector<double> peaks;
    for (const auto& r : runs) peaks.push_back(r.peak_mib);
    const double peak = bench::median(peaks);
    std::printf("listing %zu entries: blob %.1f MiB; receiver peak RSS median %.1f MiB (%.2f x the blob; goal at most 3), "
                "%.1f MiB before the listing\n",
                runs.back().entries, blob_mib, peak, peak / blob_mib, runs.back().before_mib);
  });
}
