// Readers' reports kept by the owner: sealed reports through the report queue into the readers
// task (opened, stored on a real database on the blocking pool, "readers-changed" for each),
// against the same reports opened and stored in a plain loop in the same run. The task should
// keep at least 0.8 of the plain loop's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/serving/serving.h"
#include "bench/support/bench_support.h"
#include "core/ed25519/ed25519.h"
#include "core/report/report.h"
#include "core/share/clock.h"
#include "core/store/sqlite/open.h"
#include "platform/runtime/channel.h"
#include "platform/shell/recording.h"

namespace {

namespace core = brennoak::core;
namespace rt = brennoak::runtime;
using Sealed = core::share::SealedReport;

constexpr int kReaders = 150;  // below the 200 lines a vorle keeps

struct Rig {
  std::unique_ptr<rt::Runtime> runtime = *rt::Runtime::build({.workers = 2});
  brennoak::shell::RecordingApp app{*runtime};
  std::filesystem::path folder;
  std::shared_ptr<core::store::StateStore> store;
  core::VorleId id{core::new_signing_key().public_key()};
  std::array<std::uint8_t, 32> vorle_key{};
  std::vector<core::SigningKey> readers;
  std::uint64_t round = 0;

  ~Rig() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  explicit Rig(const std::string& name) {
    static int made = 0;
    folder = brennoak::bench::bench_dir("reports-" + name + "-" + std::to_string(++made));
    store = *core::store::open_state_database(folder);
    core::store::OwnedVorle row;
    row.vorle_id = id;
    row.name = "Photos";
    row.root_path = folder / "Photos";
    row.created_at_ms = 1000;
    if (auto added = store->add_owned_vorle(row); !added) {
      std::fprintf(stderr, "the vorle row was not added: %s\n", added.error().message().c_str());
      std::exit(1);
    }
    for (std::size_t i = 0; i < vorle_key.size(); ++i) vorle_key[i] = static_cast<std::uint8_t>(i * 7);
    for (int i = 0; i < kReaders; ++i) readers.push_back(core::new_signing_key());
  }

  // One report from every reader, each newer than the last it sent.
  std::vector<Sealed> next_round() {
    ++round;
    std::vector<Sealed> out;
    for (const auto& key : readers) {
      core::Report r;
      r.counter = round;
      r.seq = round;
      out.push_back(*core::seal_report(r, key, id, vorle_key));
    }
    return out;
  }
};

rt::Task<void> feed(rt::Sender<Sealed> tx, std::vector<Sealed> reports) {
  for (auto& s : reports) {
    auto sent = tx.send(std::move(s));
    (void)co_await std::move(sent);
  }
}

// Through the queue of 32 into the readers task; the task ends once the queue has closed.
void through_the_task(Rig& rig, std::vector<Sealed> reports) {
  auto [tx, rx] = rt::channel<Sealed>(32);
  rig.runtime->spawn(feed(std::move(tx), std::move(reports)));
  rig.runtime->block_on(brennoak::app::serving::keep_reports(
      std::move(rx), rig.store, rig.id, rig.vorle_key, rig.app, core::share::system_clock()));
  rig.app.clear_events();
}

void in_a_plain_loop(Rig& rig, const std::vector<Sealed>& reports) {
  auto clock = core::share::system_clock();
  for (const auto& s : reports) {
    auto opened = core::open_report(s, rig.id, rig.vorle_key);
    if (!opened) continue;
    (void)rig.store->put_reader_report(rig.id, core::store::ReaderId(opened->reader_id),
                                       opened->report, clock->now_ms());
  }
}

void BM_ReportsThroughTheReadersTask(benchmark::State& state) {
  Rig rig("task");
  for (auto _ : state) {
    state.PauseTiming();
    auto reports = rig.next_round();
    state.ResumeTiming();
    through_the_task(rig, std::move(reports));
  }
  state.SetItemsProcessed(state.iterations() * kReaders);
}
BENCHMARK(BM_ReportsThroughTheReadersTask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportsInAPlainLoop(benchmark::State& state) {
  Rig rig("plain");
  for (auto _ : state) {
    state.PauseTiming();
    auto reports = rig.next_round();
    state.ResumeTiming();
    in_a_plain_loop(rig, reports);
  }
  state.SetItemsProcessed(state.iterations() * kReaders);
}
BENCHMARK(BM_ReportsInAPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both rates in this run, rounds taken in turn so that both see the same disk, and their ratio.
void compare_rates() {
  using clock = std::chrono::steady_clock;
  Rig task("task-cmp"), plain("plain-cmp");
  double task_s = 0, plain_s = 0;
  std::uint64_t stored = 0;
  for (int i = 0; i < 20; ++i) {
    auto a = task.next_round();
    auto b = plain.next_round();
    auto began = clock::now();
    through_the_task(task, std::move(a));
    task_s += std::chrono::duration<double>(clock::now() - began).count();
    began = clock::now();
    in_a_plain_loop(plain, b);
    plain_s += std::chrono::duration<double>(clock::now() - began).count();
    stored += kReaders;
  }
  double task_rate = stored / task_s, plain_rate = stored / plain_s;
  std::printf("reports stored/s: readers task %.0f, plain loop %.0f, ratio %.2f (aim >= 0.8)\n",
              task_rate, plain_rate, task_rate / plain_rate);
}

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] { compare_rates(); });
}
