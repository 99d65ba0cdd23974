#include <cstdio>
#include <cstdlib>

#include "core/blob/made/made.h"

namespace brennoak::core {

runtime::RuntimeOptions made_blobs_runtime_options() {
  // Exports and probes read files and wait for disk turns on the blocking threads; a few are
  // kept a while after a burst of readers so the next one finds them started.
  return runtime::RuntimeOptions{.workers = 4,
                                 .thread_name = "made-blobs",
                                 .blocking_threads = 4,
                                 .blocking_keep_alive = std::chrono::seconds(300)};
}

runtime::Runtime& made_blobs_runtime() {
  static runtime::Runtime* const rt = [] {
    auto built = runtime::Runtime::build(made_blobs_runtime_options());
    if (!built) {
      std::fprintf(stderr, "a runtime for made blobs: %s\n", built.error().message().c_str());
      std::abort();
    }
    return built->release();  // lives until the process ends
  }();
  return *rt;
}

const Spread& made_blobs_spread() {
  static const Spread spread;
  return spread;
}

}  // namespace brennoak::core
