// Made-up disk counters for tests: set per key, or none.
#pragma once

#include <map>
#include <mutex>

#include "core/disk/turns/counters.h"

namespace brennoak::core::disk {

// Answers readings from an in-memory map by device number, which tests change between readings
// through set and clear. One mutex guards the map and the count, so a test can change values while
// other threads read.
class FakeDiskCounters final : public DiskCountersSource {
 public:
  std::optional<DiskCounters> read(const DiskKey& key) override {
    std::lock_guard lock(mutex_);
    // Counts the readings that answer nothing as well.
    ++reads_;
    auto n = key.device_number();
    if (!n) return std::nullopt;
    auto found = values_.find(*n);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::uint64_t device, DiskCounters c) {
    std::lock_guard lock(mutex_);
    values_[device] = c;
  }
  void clear(std::uint64_t device) {
    std::lock_guard lock(mutex_);
    values_.erase(device);
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, DiskCounters> values_;
  int reads_ = 0;
};

}  // namespace brennoak::core::disk
