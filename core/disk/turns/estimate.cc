/*
 * Decides after a turn whether other programs are using the disk, and how long to pause. With
 * counter changes the verdict rests on traffic that was not ours, with slowness as a second sign;
 * without them it rests on the turn's time against the median of earlier turns of its kind. Both
 * ways share the rings and the verdict, and a single sign is not enough to start giving way. State
 * carries over between turns, so the order of calls matters.
 */
#include "core/disk/turns/estimate.h"
#include "core/disk/saturating.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/log/log.h"

namespace brennoak::core::disk {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kRingSize = 16;

std::uint64_t whole_ms(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Seconds as whole milliseconds, truncated; negative gives 0, too large the u64 maximum.
std::uint64_t ms_of_seconds(double s) {
  double ms = s * 1000;
  // Negated so that NaN gives 0 too; converting NaN to an integer is undefined.
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

double seconds(Duration d) {
  auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

ShareEstimate::Sample ShareEstimate::sample_for(bool served, std::uint64_t files,
                                                std::uint64_t bytes, double w) const {
  Sample s;
  // Files averaging under 1 MiB are timed per file, larger ones per byte. The test for zero files
  // comes first because it guards the division.
  bool per_file = files != 0 && bytes / files < kMiB;
  s.ring = (served ? 2 : 0) + (per_file ? 0 : 1);
  if (per_file) {
    s.value = w / static_cast<double>(files);
    s.usable = s.value >= 0.0002;
  } else {
    // Turns faster than 1e9 bytes per second are not used: 10 MiB must have taken about 10.5 ms or
    // more.
    s.usable = bytes != 0 && static_cast<double>(bytes) <= 1e9 * w;
    if (bytes != 0) s.value = w / static_cast<double>(bytes);
  }
  if (!s.usable) return s;
  const auto& ring = rings_[s.ring];
  if (ring.size() >= 3) {
    std::vector<double> sorted(ring.begin(), ring.end());
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return std::strong_order(a, b) < 0; });
    // With an even count this is the upper of the two middle values: of six samples, three slow
    // ones already set the median.
    double median = sorted[sorted.size() / 2];
    s.expected = median * static_cast<double>(per_file ? files : bytes);
    if (s.expected > 0) s.ratio = w / s.expected;
  }
  return s;
}

void ShareEstimate::keep(const Sample& s) {
  auto& ring = rings_[s.ring];
  if (ring.size() >= kRingSize) ring.pop_front();
  ring.push_back(s.value);
}

void ShareEstimate::judge_by_timing(const Sample& s, std::uint64_t files, std::uint64_t bytes,
                                    Duration window) {
  if (!s.usable) return;
  const bool before = giving_way_;
  judge_sample(s);
  if (giving_way_ != before) {
    log::debug("brennoak_core::disk::share", "the disk is shared differently",
               {log::field("giving_way", giving_way_), log::field("window_ms", whole_ms(window)),
                log::field("expected_ms", ms_of_seconds(s.expected)), log::field("files", files),
                log::field("bytes", bytes)});
  }
}

// The verdict starts above 3 and ends below 2.5, so a ratio between them changes nothing. With 10
// ms usual, turns of 35 ms count as slow, 28 ms keeps the verdict and 24 ms ends it.
void ShareEstimate::judge_sample(const Sample& s) {
  if (s.ratio) {
    double ratio = *s.ratio;
    stuck_ = (ratio >= 2.5 && giving_way_) ? stuck_ + 1 : 0;
    // Slow samples stay out of the ring, or a busy disk would soon pass for usual. After 64 such
    // turns in a row while giving way, they are taken as the new usual speed.
    if ((ratio <= 3 && !giving_way_) || (ratio >= 2.5 && giving_way_ && stuck_ >= 64)) keep(s);
    if (ratio > 3) {
      ++slow_;
      if (slow_ >= 2) giving_way_ = true;
    } else {
      slow_ = 0;
      if (ratio < 2.5) giving_way_ = false;
    }
    return;
  }
  // No ratio means this ring has under three samples, though turns of another kind may have set
  // the verdict.
  if (giving_way_) {
    ++stuck_;
    if (stuck_ >= 64) keep(s);
  } else {
    keep(s);
  }
}

void ShareEstimate::judge_with_counters(bool served, std::uint64_t files, std::uint64_t bytes,
                                        Duration window, const TurnCounterDeltas& c) {
  // Bytes we read may have come from the page cache, so no more than the disk itself read counts
  // as ours.
  std::uint64_t ours = std::min(c.bytes_read, c.own_bytes);
  std::uint64_t total = sat_add(c.bytes_read, c.bytes_written);
  std::uint64_t others = sat_sub(total, ours);
  bool others_busy = others >= 4 * kMiB && sat_mul(4, others) >= ours;
  // Guesses our operations as one per 64 KiB plus two per file: 10 MiB in one file gives 160 + 2 =
  // 162.
  std::uint64_t ours_ops = sat_add(ours / 65536, sat_mul(2, files));
  std::uint64_t others_ops = sat_sub(c.operations, ours_ops);
  bool shared = others_busy;
  double ratio = 0;
  if (ours >= 4 * kMiB) {
    auto s = sample_for(served, files, bytes, seconds(window));
    // A slow turn alone is not enough here; at least 64 operations beyond our guess must back it.
    shared = others_busy || (s.ratio && *s.ratio > 3 && others_ops >= 64);
    if (!shared && s.usable) keep(s);
    if (s.ratio) ratio = *s.ratio;
  }
  const bool before = giving_way_;
  if (shared) {
    ++seen_;
    if (seen_ >= 2) giving_way_ = true;
  } else {
    // One unshared turn ends the giving way at once; there is no middle band as in timing.
    seen_ = 0;
    giving_way_ = false;
  }
  if (giving_way_ != before) {
    log::debug("brennoak_core::disk::share::seen", "the disk is shared differently (kernel's counters)",
               {log::field("giving_way", giving_way_), log::field("window_ms", whole_ms(window)),
                log::field("ratio", ratio), log::field("ours", ours), log::field("others", others),
                log::field("disk_ops", c.operations), log::field("ours_ops", ours_ops),
                log::field("files", files)});
  }
}

Duration ShareEstimate::record_turn(bool served, std::uint64_t files, std::uint64_t bytes,
                                    Duration window, std::optional<TurnCounterDeltas> counters) {
  if (counters) {
    judge_with_counters(served, files, bytes, window, *counters);
  } else {
    judge_by_timing(sample_for(served, files, bytes, seconds(window)), files, bytes, window);
  }
  return pause_after(window);
}

Duration ShareEstimate::pause_after(Duration duration) const {
  if (!giving_way_) return Duration{0};
  constexpr Duration one_second = std::chrono::seconds(1);
  constexpr Duration most = std::chrono::seconds(30);
  if (duration > most) return most;  // keeps 9 × d from overflowing
  // 100 ms gives 0.9 s, raised to 1 s; 1.5 s gives 13.5 s; 4 s gives 36 s, cut to 30 s.
  Duration p = duration * 9;
  if (p < one_second) return one_second;
  if (p > most) return most;
  return p;
}

}  // namespace brennoak::core::disk
