// Disk turns for a benchmark on a machine whose disk others keep busy: the kernel's counters
// are read as often as ever (their cost stays in the figures), but the turns see a disk nobody
// else uses, so the neighbours' writes do not make sharing give way and pause between turns.
// BRENNOAK_BENCH_SHARED_DISK set gives the real judgement instead.
#pragma once

#include <cstdlib>
#include <memory>

#include "core/disk/turns/clock.h"
#include "core/disk/turns/counters.h"
#include "core/disk/turns/turns.h"

namespace brennoak::bench {

class QuietDiskCounters final : public core::disk::DiskCountersSource {
 public:
  std::optional<core::disk::DiskCounters> read(const core::disk::DiskKey& key) override {
    auto reading = kernel_.read(key);
    if (!reading) return std::nullopt;
    return core::disk::DiskCounters{};
  }

 private:
  core::disk::KernelDiskCounters kernel_;
};

inline std::shared_ptr<core::disk::DiskTurns> bench_disk_turns() {
  auto clock = core::disk::system_turn_clock();
  if (std::getenv("BRENNOAK_BENCH_SHARED_DISK") != nullptr) return core::disk::new_disk_turns(clock);
  return core::disk::new_disk_turns(clock, std::make_shared<QuietDiskCounters>());
}

}  // namespace brennoak::bench
