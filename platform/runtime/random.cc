/*
 * Draws random numbers from a generator that each thread seeds on first use, so callers need no
 * lock.
 */
#include <random>

#include "platform/runtime/select.h"

namespace brennoak::runtime::detail {

namespace {
std::minstd_rand& generator() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return gen;
}
}  // namespace

bool random_bit() { return (generator()() & 1) != 0; }
// `n` must not be 0.
unsigned random_below(unsigned n) { return static_cast<unsigned>(generator()() % n); }

}  // namespace brennoak::runtime::detail
