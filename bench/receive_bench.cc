// Receiving into a folder where every file is already in place (their records' stamps match, so
// no file is opened), beside `find FOLDER -printf '%s %T@ %C@\n'`, which reads the same statuses;
// and the saved-place planner on names that all cut to one base name (they share their first
// 247 bytes and are longer than a name may be) beside as many distinct names. The number of
// files is BRENNOAK_BENCH_FILES (default 100,000).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/download/folder/folder.h"
#include "core/download/saved_paths/saved_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace brennoak;
namespace dl = brennoak::core::download;

// Times three kinds of work: a receive into a folder that is already complete, a find process
// listing that same folder, and the planning of saved places for two sets of names. The first two
// share the data that in_place() builds on first use and keeps until the process exits, while the
// planner cases make their own names and scratch folder on each call. bench_files() sizes them all
// and is read again for the item counts, so the environment variable must keep its value during
// the run.
std::size_t bench_files() {
  if (const char* v = std::getenv("BRENNOAK_BENCH_FILES")) return std::strtoull(v, nullptr, 10);
  return 100'000;
}

struct InPlace {
  fs::path folder;
  core::Manifest manifest;
  // Same order as manifest.entries: one record for each entry, at the same index.
  std::vector<core::store::DownloadedFile> records;
};

// 100 folders of files of one byte each, with a record per file whose stamp is the file's.
const InPlace& in_place() {
  static const InPlace data = [] {
    InPlace d;
    d.folder = fs::temp_directory_path() / ("brennoak-receive-bench-" + std::to_string(::getpid()));
    const std::size_t n = bench_files();
    for (std::size_t i = 0; i < n; ++i) {
      char name[64];
      // File 123 becomes folder023/file000123.txt.
      std::snprintf(name, sizeof name, "folder%03zu/file%06zu.txt", i % 100, i);
      d.manifest.entries.push_back(core::ManifestEntry{name, 1, 0, {}});
    }
    // Names are made in number order, which is not path order: file 1 lies in folder001 but file
    // 100 in folder000. Sorting before the loop below gives the records the sorted order too.
    std::sort(d.manifest.entries.begin(), d.manifest.entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    for (auto& e : d.manifest.entries) {
      e.blob_hash.bytes[0] = static_cast<std::uint8_t>(e.path.size());
      const fs::path p = d.folder / e.path;
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of this statement, so the byte is written before
      // lstat takes the size and times for the record.
      std::ofstream(p) << 'x';
      struct stat st {};
      ::lstat(p.c_str(), &st);
      auto s = dl::file_stamp(st);
      d.records.push_back(core::store::DownloadedFile{e.path, e.path, s.size, s.mtime_ns, s.ctime_ns, e.blob_hash});
    }
    // atexit takes a plain function, so the lambda can capture nothing and builds the folder's
    // path again from the process id.
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("brennoak-receive-bench-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return data;
}

void BM_PrepareFolderReceiveInPlace(benchmark::State& state) {
  const auto& d = in_place();
  auto cipher = core::make_none_cipher();
  for (auto _ : state) {
    auto r = dl::prepare_folder_receive(d.folder, d.manifest, d.records, {}, cipher);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Hashing even one file would mean timing content reads instead of status checks, so the case
    // fails rather than report such a number.
    if (r->files_hashed != 0) {
      state.SkipWithError("a received file was opened");
      return;
    }
    benchmark::DoNotOptimize(r->states.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bench_files()));
}

void BM_FindPrintf(benchmark::State& state) {
  const auto& d = in_place();
  // The doubled backslash leaves \n for find itself to turn into a line end, and the single quotes
  // keep the shell from changing it.
  const std::string command = "find '" + d.folder.string() + "' -printf '%s %T@ %C@\\n'";
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    char buf[1 << 16];
    // Reading to the end of the pipe lets find write its whole output; each iteration also pays
    // for starting the process and, in pclose, waiting for it to exit.
    std::size_t total = 0;
    while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) total += got;
    if (::pclose(p) != 0) {
      state.SkipWithError("find failed");
      return;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bench_files()));
}

void plan_names(benchmark::State& state, bool equal) {
  const fs::path empty = fs::temp_directory_path() / ("brennoak-plan-bench-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  const std::size_t n = bench_files();
  std::vector<std::string> files;
  const std::string common(247, 'q');
  for (std::size_t i = 0; i < n; ++i) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "%08zu", i);
    // Equal names are 247 + 16 + 8 = 271 bytes and differ only in the last 8; distinct ones look
    // like name00000042.txt.
    files.push_back(equal ? common + std::string(16, 'z') + tail : "name" + std::string(tail) + ".txt");
  }
  std::sort(files.begin(), files.end());
  std::size_t no_place = 0;
  for (auto _ : state) {
    // Made anew for each plan, so no iteration starts with a context that an earlier one has used.
    // Its construction is part of the timed work.
    dl::ReceiveContext context(empty, core::make_none_cipher(), nullptr);
    auto plan = dl::plan_saved_paths(files, {}, {}, context, dl::NameRules{});
    no_place = plan.no_place.size();
    benchmark::DoNotOptimize(plan.places.data());
  }
  state.counters["no_place"] = static_cast<double>(no_place);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  fs::remove_all(empty);
}

void BM_PlanEqualNames(benchmark::State& state) { plan_names(state, true); }
void BM_PlanDistinctNames(benchmark::State& state) { plan_names(state, false); }

BENCHMARK(BM_PrepareFolderReceiveInPlace)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlanEqualNames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlanDistinctNames)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
