#include <cstdio>
#include <cstdlib>

#include "core/blob/made/made.h"

namespace brennoak::core {

runtime::Runtime& made_blobs_runtime() {
  // Exports and probes read files and wait for disk turns on the blocking threads, up to 16 at
  // once per served vorle: enough threads that one vorle's stalled disk leaves room for others.
  static runtime::Runtime* const rt = [] {
    auto built = runtime::Runtime::build(
        runtime::RuntimeOptions{.workers = 4, .thread_name = "made-blobs", .blocking_threads = 64});
    if (!built) {
      std::fprintf(stderr, "a runtime for made blobs: %s\n", built.error().message().c_str());
      std::abort();
    }
    return built->release();  // lives until the process ends
  }();
  return *rt;
}

const Spread& made_blobs_spread() {
  static const Spread spread(made_blobs_runtime().blocking_pool(), 3);
  return spread;
}

}  // namespace brennoak::core
