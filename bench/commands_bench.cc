// The window commands on the real state database and folders, through the dispatcher with a
// recording shell (as `brennoak-probe invoke` runs them), each set against a plain anchor in the
// same run:
//   - the `vorle` view of a vorle holding 100,000 files in 10,000 folders (page cache warm)
//     against a plain walk (nftw, no links followed) summing the same files' sizes;
//   - `add_paths` of one 2 GiB file, and of 20,000 files of 4 KiB in 200 folders, against
//     `cp -r --preserve=timestamps` of the same sources into the same file system.
// Scratch under $BRENNOAK_BENCH_DIR (else /tmp); about 6.5 GiB at most. Its disk needs that much
// room above the reserve the copies keep (a tenth of the disk, at most 20 GiB), else the copy
// cases stop with add_paths' "does_not_fit" answer.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/commands/commands.h"
#include "app/commands/vorle_commands.h"
#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/seams/seams.h"
#include "app/state/state.h"
#include "bench/support/bench_support.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/open.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/recording.h"

namespace {

namespace fs = std::filesystem;
using namespace brennoak;
using Json = nlohmann::ordered_json;
using brennoak::bench::median;
using brennoak::bench::seconds_since;
using brennoak::bench::warm;

std::map<std::string, std::vector<double>> g_seconds;

fs::path dir() { return brennoak::bench::bench_dir("commands"); }

// The program's state on a data folder of the scratch folder, HOME pointing there too (the
// vorles' folders are made under it).
struct Program {
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<shell::RecordingApp> shell;

  Program() {
    const fs::path home = dir() / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    rt = std::move(*runtime::Runtime::build({.workers = 2}));
    auto store = core::store::open_state_database(dir() / "data");
    if (!store) {
      std::fprintf(stderr, "state database: %s\n", store.error().message().c_str());
      std::exit(1);
    }
    auto state = std::make_shared<app::state::AppState>(
        dir() / "data", *store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false);
    auto services = std::make_shared<app::Services>(app::stand_in_services());
    services->invoke_dispatcher = app::commands::dispatcher_handler();
    auto secrets = std::make_shared<core::MemorySecretStore>();
    services->open_keys = [secrets](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, app::AppError> { return secrets; };
    services->check_key_place = app::commands::check_key_place;
    shell = std::make_unique<shell::RecordingApp>(*rt);
    shell->states().manage(state);
    shell->states().manage(services);
    shell->states().manage(std::make_shared<app::problems::Problems>());
    shell->states().manage(std::make_shared<app::receiving::Receivers>());
    shell->set_command_handler(services->invoke_dispatcher);
  }

  Json call(const std::string& name, Json args) {
    auto answer = shell->invoke("main", name, std::move(args));
    if (!answer) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), answer.error().c_str());
      std::exit(1);
    }
    return *answer;
  }
};

Program& program() {
  static Program p;
  return p;
}

// A vorle made through the commands; its folder.
struct Vorle {
  std::string id;
  fs::path folder;
};

Vorle make_vorle(const std::string& name) {
  auto& p = program();
  const bool first = p.call("vorles", Json::object()).empty();
  Json answer = p.call(first ? "plug_in" : "new_vorle", Json{{"name", name}});
  for (const auto& row : p.call("vorles", Json::object())) {
    if (row.value("name", "") == name) {
      return {row["id"].get<std::string>(), fs::path(getenv("HOME")) / "Brennoak" / name};
    }
  }
  (void)answer;
  std::fprintf(stderr, "the vorle %s was not listed\n", name.c_str());
  std::exit(1);
}

void write_file(const fs::path& path, std::size_t size, char fill) {
  std::string bytes(size, fill);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// 10,000 folders of 10 files (sizes 1 to 4,000 bytes), two levels deep, in the vorle's folder.
const Vorle& tree_vorle() {
  static const Vorle v = [] {
    Vorle made = make_vorle("Tree");
    for (int a = 0; a < 100; ++a) {
      for (int b = 0; b < 100; ++b) {
        const fs::path folder = made.folder / ("part-" + std::to_string(a)) / ("folder-" + std::to_string(b));
        fs::create_directories(folder);
        for (int f = 0; f < 10; ++f) {
          write_file(folder / ("file-" + std::to_string(f)), 1 + (a * 1000 + b * 10 + f) % 4000, 't');
        }
      }
    }
    return made;
  }();
  return v;
}

std::uint64_t g_walked = 0;
int add_size(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) g_walked += static_cast<std::uint64_t>(st->st_size);
  return 0;
}

void BM_VorleView(benchmark::State& state) {
  const Vorle& v = tree_vorle();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Json view = program().call("vorle", Json{{"vorleId", v.id}});
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    g_seconds["vorle view"].push_back(s);
    state.counters["used"] = static_cast<double>(view.value("used", std::uint64_t{0}));
  }
}

void BM_PlainWalk(benchmark::State& state) {
  const Vorle& v = tree_vorle();
  for (auto _ : state) {
    g_walked = 0;
    const auto start = std::chrono::steady_clock::now();
    if (nftw(v.folder.c_str(), add_size, 64, FTW_PHYS) != 0) state.SkipWithError("nftw failed");
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    g_seconds["plain walk"].push_back(s);
    state.counters["used"] = static_cast<double>(g_walked);
  }
}

// Sources of the copies, outside any vorle.
const fs::path& big_source() {
  static const fs::path p = [] {
    const fs::path s = dir() / "sources" / "big";
    fs::create_directories(s);
    const auto& gib = brennoak::bench::gib();
    std::ofstream out(s / "two-gib.bin", std::ios::binary);
    for (int i = 0; i < 2; ++i) out.write(reinterpret_cast<const char*>(gib.data()), static_cast<std::streamsize>(gib.size()));
    return s / "two-gib.bin";
  }();
  return p;
}

const fs::path& small_source() {
  static const fs::path p = [] {
    const fs::path s = dir() / "sources" / "small";
    for (int d = 0; d < 200; ++d) {
      const fs::path folder = s / ("folder-" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) write_file(folder / ("file-" + std::to_string(f)), 4096, static_cast<char>('a' + f % 26));
    }
    return s;
  }();
  return p;
}

const Vorle& copy_vorle() {
  static const Vorle v = make_vorle("Copies");
  return v;
}

void add(benchmark::State& state, const std::string& label, const fs::path& source) {
  const Vorle& v = copy_vorle();
  warm(source);
  const fs::path landed = v.folder / source.filename();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(landed);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    Json answer = program().call("add_paths", Json{{"vorleId", v.id},
                                                   {"paths", Json::array({source.string()})},
                                                   {"onConflict", nullptr}});
    const double s = seconds_since(start);
    if (answer != Json{{"kind", "copied"}}) {
      state.SkipWithError(("add_paths answered " + answer.dump()).c_str());
      break;
    }
    state.SetIterationTime(s);
    g_seconds[label].push_back(s);
  }
  fs::remove_all(landed);
}

void cp(benchmark::State& state, const std::string& label, const fs::path& source) {
  warm(source);
  // Beside the vorle's folder: the same file system.
  const fs::path target = copy_vorle().folder.parent_path() / "cp-target";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    const std::string cmd = "cp -r --preserve=timestamps -- '" + source.string() + "' '" + target.string() + "/'";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    g_seconds[label].push_back(s);
  }
  fs::remove_all(target);
}

void BM_AddTwoGiB(benchmark::State& s) { add(s, "add_paths 2 GiB file", big_source()); }
void BM_CpTwoGiB(benchmark::State& s) { cp(s, "cp 2 GiB file", big_source()); }
void BM_AddSmallFiles(benchmark::State& s) { add(s, "add_paths 20,000 x 4 KiB", small_source()); }
void BM_CpSmallFiles(benchmark::State& s) { cp(s, "cp 20,000 x 4 KiB", small_source()); }

// Anchors first, then ours, alternating the pairs.
BENCHMARK(BM_PlainWalk)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorleView)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpTwoGiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddTwoGiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpSmallFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddSmallFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] {
    auto ratio = [](const std::string& ours, const std::string& anchor) {
      if (!g_seconds.count(ours) || !g_seconds.count(anchor)) return;
      const double a = median(g_seconds[ours]), b = median(g_seconds[anchor]);
      std::printf("%-26s %8.3f s median; %-18s %8.3f s; ratio %.2f\n", ours.c_str(), a,
                  anchor.c_str(), b, a / b);
    };
    ratio("vorle view", "plain walk");
    ratio("add_paths 2 GiB file", "cp 2 GiB file");
    ratio("add_paths 20,000 x 4 KiB", "cp 20,000 x 4 KiB");
    program().rt->shutdown();
    fs::remove_all(dir());
  });
}
