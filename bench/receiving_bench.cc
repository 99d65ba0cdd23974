// Progress events through the receiver's progress sink (status, report cell, recording sink),
// against BLAKE3 of 16 KiB groups in the same run: the sink must keep up with the transfer by far
// (at least 20 events per group hashed).
#include <benchmark/benchmark.h>

#include <vector>

#include "app/receiving/words.h"
#include "platform/blake3/blake3.h"
#include "platform/shell/recording.h"
#include "bench/support/bench_support.h"

#include <chrono>
#include <cstdio>

namespace {

namespace r = brennoak::app::receiving;
namespace st = brennoak::core::download::step;

// A sink as a runner makes it, with a clock the loop moves 10 us per event.
struct SinkRig {
  std::unique_ptr<brennoak::runtime::Runtime> rt = *brennoak::runtime::Runtime::build({.workers = 1});
  brennoak::shell::RecordingApp app{*rt};
  r::Receivers receivers;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::shared_ptr<r::SinkContext> x = std::make_shared<r::SinkContext>();
  std::uint64_t fetched = 0;
  SinkRig() {
    x->app = &app;
    x->receivers = &receivers;
    x->id = brennoak::core::VorleId{{1}};
    x->clocks.monotonic = [this] { return now; };
    x->clocks.wall_ms = [] { return std::uint64_t{1}; };
    x->clocks.later = [](auto, std::function<void()>) {};
    x->receiving_now = [](bool) {};
    x->cell = std::make_shared<brennoak::core::download::ReportCell>();
    r::status_words(x, brennoak::core::download::Step(st::RoundBegins{UINT64_MAX / 2}));
    r::status_words(x, brennoak::core::download::Step(st::BatchBegins{UINT64_MAX / 4, 0}));
  }
  void event() {
    fetched += 16384;
    now += std::chrono::microseconds(10);
    r::status_words(x, brennoak::core::download::Step(st::BatchProgress{fetched}));
  }
};

void BM_BatchProgressThroughTheSink(benchmark::State& state) {
  SinkRig rig;
  for (auto _ : state) rig.event();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BatchProgressThroughTheSink);

void BM_Blake3Of16KiBGroups(benchmark::State& state) {
  std::vector<std::uint8_t> group(16384, 0x5a);
  for (auto _ : state) {
    auto d = brennoak::blake3::hash(group);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Blake3Of16KiBGroups);

// Both rates measured one after the other in this run, and their ratio.
void compare_rates() {
  using clock = std::chrono::steady_clock;
  const auto span = std::chrono::milliseconds(500);
  SinkRig rig;
  std::uint64_t events = 0;
  auto began = clock::now();
  while (clock::now() - began < span) {
    for (int i = 0; i < 256; ++i) rig.event();
    events += 256;
  }
  double event_rate = events / std::chrono::duration<double>(clock::now() - began).count();
  std::vector<std::uint8_t> group(16384, 0x5a);
  std::uint64_t groups = 0;
  began = clock::now();
  while (clock::now() - began < span) {
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(brennoak::blake3::hash(group));
    groups += 64;
  }
  double group_rate = groups / std::chrono::duration<double>(clock::now() - began).count();
  std::printf("sink events/s %.0f, BLAKE3 16 KiB groups/s %.0f, ratio %.1f (needs >= 20)\n",
              event_rate, group_rate, event_rate / group_rate);
}

}  // namespace

int main(int argc, char** argv) {
  return brennoak::bench::run_benchmarks(argc, argv, [] { compare_rates(); });
}
