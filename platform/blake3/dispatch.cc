// Run-time choice of kernels from the CPU's features.
#include <atomic>

#include "platform/blake3/kernel.h"

namespace brennoak::blake3::detail {

#if defined(__x86_64__)
void sse41_hash4(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                 std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                 std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
void avx2_hash8(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
void avx512_hash16(const std::uint8_t* const* inputs, std::size_t blocks,
                   const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                   std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                   std::uint8_t* out);
#endif

namespace {

// Tests run from widest to narrowest, so the first match is the best level. The AVX-512 level
// needs both avx512f and avx512vl; a CPU with only one of them falls through to the AVX2 test.
// Builds without the SIMD macro go straight to portable.
Level detect() {
#if defined(__x86_64__) && defined(BRENNOAK_BLAKE3_SIMD)
  // detect() runs during static initialization, possibly before the runtime has filled in its CPU
  // data, so the feature queries below need this call first.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    return Level::kAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return Level::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Level::kSse41;
#endif
  return Level::kPortable;
}

const Level kDetected = detect();
// Must stay below kDetected: dynamic initialization within a file follows definition order, and
// this copies its value.
std::atomic<Level> g_level{kDetected};

}  // namespace

Level detected_level() { return kDetected; }
// Relaxed order is enough because the level publishes no other data.
Level active_level() { return g_level.load(std::memory_order_relaxed); }

void set_level_for_testing(Level level) {
  // Relies on the enum values rising with kernel width.
  if (static_cast<int>(level) > static_cast<int>(kDetected)) level = kDetected;
  g_level.store(level, std::memory_order_relaxed);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kAvx512:
      return "avx512";
    case Level::kAvx2:
      return "avx2";
    case Level::kSse41:
      return "sse41";
    case Level::kPortable:
      break;
  }
  return "portable";
}

std::size_t simd_degree() {
  switch (active_level()) {
    case Level::kAvx512:
      return 16;
    case Level::kAvx2:
      return 8;
    case Level::kSse41:
      return 4;
    case Level::kPortable:
      break;
  }
  return 1;
}

void hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
               std::uint8_t* out) {
  [[maybe_unused]] const Level level = active_level();
  // Captures by reference, so each run moves the function's own parameters forward and the next,
  // narrower kernel resumes at the first input not yet hashed.
  [[maybe_unused]] auto run = [&](HashLanes lanes, std::size_t degree) {
    while (num_inputs >= degree) {
      lanes(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
      inputs += degree;
      num_inputs -= degree;
      out += 32 * degree;
      if (increment_counter) counter += degree;
    }
  };
#if defined(__x86_64__) && defined(BRENNOAK_BLAKE3_SIMD)
  // Levels are cumulative. At kAvx512, 29 inputs split into 16, 8 and 4, and the portable loop
  // takes the last one with counter + 28 when counters increment.
  if (level >= Level::kAvx512) run(avx512_hash16, 16);
  if (level >= Level::kAvx2) run(avx2_hash8, 8);
  if (level >= Level::kSse41) run(sse41_hash4, 4);
#endif
  while (num_inputs > 0) {
    portable_hash_one(inputs[0], blocks, key, counter, flags, flags_start, flags_end, out);
    ++inputs;
    --num_inputs;
    out += 32;
    if (increment_counter) ++counter;
  }
}

}  // namespace brennoak::blake3::detail
