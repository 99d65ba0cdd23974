// The download's blocking helper.
#include "core/download/round/blocking.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace brennoak::core::download {
namespace {

using runtime::Task;

// A job the runtime drops before it runs (it shuts down) ends the awaiting task with the fatal
// error, never an error value of the download.
TEST(Blocking, AJobTheRuntimeDroppedIsAFatalErrorOfTheAwaitingTask) {
  auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "lost", .blocking_threads = 1});
  rt->blocking_pool().stop();
  auto awaiting = [](runtime::Runtime& rt) -> Task<std::string> {
    auto r = co_await blocking(rt, [] { return std::expected<int, DownloadError>(1); });
    co_return r ? std::string("a value") : "the error value " + r.error().message();
  };
  try {
    ADD_FAILURE() << rt->block_on(awaiting(*rt));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "blocking task was cancelled: the runtime shut down before it ran");
  }
}

}  // namespace
}  // namespace brennoak::core::download
