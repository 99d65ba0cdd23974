// The state store with a large vorle: 100,000 owned files put in one call (one transaction, one
// prepared statement), then listed and visited back. Counters report rows per second.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/store/sqlite/open.h"
#include "core/vorle_folder/vorle_folder.h"

namespace {

using namespace brennoak::core;
using namespace brennoak::core::store;

// Times writing, rewriting, listing and visiting the rows of one vorle, and opening new databases.
// The cases share one Fixture, built on first use and removed at exit, so rows left by one case
// are still there for the next. Each case therefore sets up the table state it needs before
// timing, and can run alone or in another order. A failed store call aborts the process, so no
// rate is reported for work that was not done.
constexpr std::size_t kFiles = 100'000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<StateStore> store;
  VorleId id;
  std::vector<OwnedFile> files;

  Fixture() {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/brennoak-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = *open_state_database(dir / "data");
    // Must come before the key pair is made. A result of 1 only means the library was already
    // initialised, so just negative values are failures.
    if (sodium_init() < 0) std::abort();
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The public key becomes the vorle's id; the secret key is not kept.
    crypto_sign_keypair(id.bytes.data(), sk);
    OwnedVorle row;
    row.vorle_id = id;
    row.name = "Bench";
    row.root_path = "/bench";
    if (!store->add_owned_vorle(row)) std::abort();
    files.reserve(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
      OwnedFile f;
      // File 12345 becomes folder-12/file-12345.jpg, which gives 100 folders of 1,000 files.
      f.path = "folder-" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + ".jpg";
      f.size = 1'000'000 + i;
      f.mtime_ns = 1'700'000'000'000'000'000ull + i;
      f.ctime_ns = f.mtime_ns;
      // The cast keeps the low 8 bits, so file 256 has the same hash as file 0 and the whole set
      // has 256 different hashes.
      f.blob_hash.bytes.fill(static_cast<std::uint8_t>(i));
      f.plaintext_hash = f.blob_hash;
      files.push_back(std::move(f));
    }
  }
  ~Fixture() {
    // The store is released before its folder is removed; as a member it would otherwise live
    // until after this body.
    store.reset();
    (void)remove_tree(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PutOwnedFiles(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.store->prune_owned_files(f.id, {})) std::abort();  // start from an empty table
    state.ResumeTiming();
    if (!f.store->put_owned_files(f.id, f.files)) std::abort();
  }
  // The library multiplies the value by the iterations and divides by the time: 10 iterations in 2
  // s give 500,000 rows/s.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
// Rates use wall-clock time, so waiting for the disk counts as well as CPU time.
BENCHMARK(BM_PutOwnedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplaceOwnedFiles(benchmark::State& state) {
  auto& f = fixture();
  // Fills the table untimed, so every timed put meets rows that already exist.
  if (!f.store->put_owned_files(f.id, f.files)) std::abort();
  for (auto _ : state) {
    if (!f.store->put_owned_files(f.id, f.files)) std::abort();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReplaceOwnedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListOwnedFiles(benchmark::State& state) {
  auto& f = fixture();
  if (!f.store->put_owned_files(f.id, f.files)) std::abort();
  for (auto _ : state) {
    auto list = f.store->list_owned_files(f.id);
    // Earlier puts of the same paths must have replaced rows, not added to them, for the count to
    // be exact.
    if (!list || list->size() != kFiles) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListOwnedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VisitOwnedFiles(benchmark::State& state) {
  auto& f = fixture();
  if (!f.store->put_owned_files(f.id, f.files)) std::abort();
  for (auto _ : state) {
    std::uint64_t total = 0;
    // Rows are handled one by one and only a sum is kept, where the case above holds the whole
    // list.
    if (!f.store->visit_owned_files(f.id, [&](const OwnedFile& file) {
          total += file.size;
          return false;
        })) {
      std::abort();
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VisitOwnedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A first start: a new database brought through every migration step, as the owner and the
// receiver each do on their first run.
void BM_OpenNewDatabase(benchmark::State& state) {
  const auto root = fixture().dir / "fresh";
  std::size_t made = 0;
  for (auto _ : state) {
    // A new folder name each time, so every open starts without a database.
    const auto data = root / std::to_string(made++);
    auto opened = open_state_database(data);
    if (!opened) std::abort();
    // Resets the shared pointer itself, inside the timed part and before the folder is removed.
    opened->reset();
    state.PauseTiming();
    (void)remove_tree(data);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
