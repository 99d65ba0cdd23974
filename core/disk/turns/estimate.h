// Whether sharing should give way on a disk because other programs use it too. One estimate per
// disk queue, used only under that queue's lock. It keeps the disk's usual speed as rings of
// recent samples and judges each turn by the kernel's counters when it has them, else by
// timing alone. While giving way, a turn is followed by a pause of nine times its reading time
// (1 s to 30 s).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/disk/turns/clock.h"

namespace brennoak::core::disk {

// The disk's counter changes over one turn, and all the bytes sharing read in it.
struct TurnCounterDeltas {
  std::uint64_t operations = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t own_bytes = 0;
};

class ShareEstimate {
 public:
  // Judges one turn (served: the made-blob store's turns, else a scan's) and answers the pause
  // that follows its counted reading time.
  Duration record_turn(bool served, std::uint64_t files, std::uint64_t bytes, Duration window,
                       std::optional<TurnCounterDeltas> counters);
  Duration pause_after(Duration duration) const;
  bool giving_way() const { return giving_way_; }

 private:
  struct Sample {
    bool usable = false;
    double value = 0;
    std::size_t ring = 0;
    std::optional<double> ratio;
    double expected = 0;
  };
  Sample sample_for(bool served, std::uint64_t files, std::uint64_t bytes, double window) const;
  void keep(const Sample& s);
  void judge_by_timing(const Sample& s, std::uint64_t files, std::uint64_t bytes, Duration window);
  void judge_sample(const Sample& s);
  void judge_with_counters(bool served, std::uint64_t files, std::uint64_t bytes, Duration window,
                           const TurnCounterDeltas& c);

  // (scan, per file), (scan, per byte), (served, per file), (served, per byte)
  std::deque<double> rings_[4];
  std::uint32_t slow_ = 0;
  std::uint32_t seen_ = 0;
  std::uint32_t stuck_ = 0;
  bool giving_way_ = false;
};

}  // namespace brennoak::core::disk
