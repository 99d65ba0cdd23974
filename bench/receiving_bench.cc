// Progress events through the receiver's progress sink (status, report cell, recording sink),
// against BLAKE3 of 16 KiB groups in the same run: the sink must keep up with the transfer by far
// (at least 20 events per group hashed).
#include <benchmark/benchmark.h>

#include <vector>

#include "app/receiving/words.h"
#include "platform/blake3/blake3.h"
#include "platform/shell/recording.h"

namespace {

namespace r = brennoak::app::receiving;
namespace st = brennoak::core::download::step;

void BM_BatchProgressThroughTheSink(benchmark::State& state) {
  auto rt = *brennoak::runtime::Runtime::build({.workers = 1});
  brennoak::shell::RecordingApp app{*rt};
  r::Receivers receivers;
  auto x = std::make_shared<r::SinkContext>();
  x->app = &app;
  x->receivers = &receivers;
  x->id = brennoak::core::VorleId{{1}};
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  x->clocks.monotonic = [&now] { return now; };
  x->clocks.wall_ms = [] { return std::uint64_t{1}; };
  x->clocks.later = [](auto, std::function<void()>) {};
  x->receiving_now = [](bool) {};
  x->cell = std::make_shared<brennoak::core::download::ReportCell>();
  r::status_words(x, brennoak::core::download::Step(st::RoundBegins{UINT64_MAX / 2}));
  r::status_words(x, brennoak::core::download::Step(st::BatchBegins{UINT64_MAX / 4, 0}));
  std::uint64_t fetched = 0;
  for (auto _ : state) {
    fetched += 16384;
    now += std::chrono::microseconds(10);
    r::status_words(x, brennoak::core::download::Step(st::BatchProgress{fetched}));
  }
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

}  // namespace
