#include "app/inhibit/inhibit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/store/sqlite/store_test_support.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/select.h"
#include "tests/support/system_bus.h"

namespace brennoak::app::inhibit {
namespace {

using core::store::testing::LogCapture;
using testing::PrivateSystemBus;

// Dereferences the build result without a check, so it relies on the build having succeeded.
std::unique_ptr<runtime::Runtime> make_runtime() {
  runtime::RuntimeOptions options;
  options.workers = 2;
  options.blocking_threads = 2;
  return std::move(*runtime::Runtime::build(options));
}

// Descriptors of this process that name the same open file as `fd`.
int copies_of(int fd) {
  // The link text identifies the open object: for a pipe it reads like "pipe:[123]", and two
  // descriptors of that pipe give the same text. Comparing texts therefore finds duplicates
  // whatever their numbers are.
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form is needed because a descriptor listed a moment ago may be closed before
    // its link is read; such an entry is skipped instead of throwing.
    auto t = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && t == target) ++n;
  }
  return n;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test itself. It also declares the bus in the test's own scope, so the bus lives
// until the test ends.
#define START_LOGIND_OR_SKIP(bus, mode)                   \
  PrivateSystemBus bus;                                   \
  if (!bus.ok()) GTEST_SKIP() << bus.why();               \
  if (auto why = bus.start_logind(mode); !why.empty()) GTEST_SKIP() << why

TEST(SleepInhibitor, TwoWishesTakeOneLockThatReleaseGivesBack) {
  START_LOGIND_OR_SKIP(bus, "normal");
  LogCapture logs;
  auto rt = make_runtime();
  InhibitorSlot slot;
  rt->block_on(sleep_inhibitor(slot, true));
  ASSERT_TRUE(slot.holds());
  // The slot already holds a descriptor, so this wish must not reach the bus; the single event
  // below proves it.
  rt->block_on(sleep_inhibitor(slot, true));

  auto events = bus.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["args"], nlohmann::json({"sleep", "Brennoak",
                                               "Someone is downloading from your Brennoak",
                                               "block"}));
  EXPECT_EQ(events[0]["pid"], static_cast<int>(::getpid()));
  EXPECT_GE(slot.fd(), 3);
  EXPECT_TRUE(::fcntl(slot.fd(), F_GETFD) & FD_CLOEXEC);
  // The connection and the reply's copy are gone: ours is the only one left.
  EXPECT_EQ(copies_of(slot.fd()), 1);
  EXPECT_EQ(bus.count("released"), 0u);

  rt->block_on(sleep_inhibitor(slot, false));
  EXPECT_FALSE(slot.holds());
  // Waits instead of reading the count at once, because the other side notices the closed
  // descriptor in its own time.
  EXPECT_TRUE(bus.wait_for("released", 1));
  // Wanting again asks again.
  rt->block_on(sleep_inhibitor(slot, true));
  EXPECT_TRUE(slot.holds());
  EXPECT_EQ(bus.count("inhibit"), 2u);
  EXPECT_TRUE(logs.with_message(kWarning).empty());
}

TEST(SleepInhibitor, SlotsHoldTheirLocksApartAndDroppingOneReleasesIt) {
  START_LOGIND_OR_SKIP(bus, "normal");
  auto rt = make_runtime();
  InhibitorSlot a, b;
  auto c = std::make_unique<InhibitorSlot>();
  rt->block_on(sleep_inhibitor(a, true));
  rt->block_on(sleep_inhibitor(b, true));
  rt->block_on(sleep_inhibitor(*c, true));
  EXPECT_EQ(bus.count("inhibit"), 3u);
  // This is the unique_ptr's reset: it destroys the slot, whose destructor closes the descriptor.
  // The locks of a and b must survive it.
  c.reset();
  EXPECT_TRUE(bus.wait_for("released", 1));
  EXPECT_EQ(bus.count("released"), 1u);
  EXPECT_TRUE(a.holds() && b.holds());
}

TEST(SleepInhibitor, NotWantingAnEmptySlotDoesNothing) {
  START_LOGIND_OR_SKIP(bus, "normal");
  LogCapture logs;
  auto rt = make_runtime();
  InhibitorSlot slot;
  rt->block_on(sleep_inhibitor(slot, false));
  EXPECT_FALSE(slot.holds());
  EXPECT_EQ(bus.count("inhibit"), 0u);
  EXPECT_TRUE(logs.with_message(kWarning).empty());
}

TEST(SleepInhibitor, ARefusalWarnsOnceForEachAttempt) {
  START_LOGIND_OR_SKIP(bus, "refuse");
  LogCapture logs;
  auto rt = make_runtime();
  InhibitorSlot slot;
  rt->block_on(sleep_inhibitor(slot, true));
  EXPECT_FALSE(slot.holds());
  // The refused attempt left the slot empty, so the same wish calls again: two calls and two
  // warnings in all.
  rt->block_on(sleep_inhibitor(slot, true));
  EXPECT_FALSE(slot.holds());
  EXPECT_EQ(bus.count("inhibit"), 2u);
  auto warnings = logs.with_message(kWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, "WARN");
  EXPECT_EQ(warnings[0].target, "brennoak_app::inhibit");
  ASSERT_FALSE(warnings[0].fields.empty());
  EXPECT_EQ(warnings[0].fields[0].first, "error");
  EXPECT_NE(warnings[0].fields[0].second.find("Permission denied"), std::string::npos);
}

TEST(SleepInhibitor, NoBusWarnsOnceForEachAttempt) {
  brennoak::testing::TempDir dir;
  // The directory is fresh and nothing listens at this path, so connecting fails before any call
  // can be made.
  std::string address = "unix:path=" + (dir.path() / "no-socket").string();
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned. An
  // unset variable is kept apart from an empty one, so the end of the test can restore either
  // state.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  LogCapture logs;
  auto rt = make_runtime();
  InhibitorSlot slot;
  rt->block_on(sleep_inhibitor(slot, true));
  rt->block_on(sleep_inhibitor(slot, true));
  EXPECT_FALSE(slot.holds());
  EXPECT_EQ(logs.with_message(kWarning).size(), 2u);
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// Gives the wish an int result, so that it can stand as a branch of the select below.
runtime::Task<int> wish_for(InhibitorSlot& slot) {
  co_await sleep_inhibitor(slot, true);
  co_return 0;
}

// True when the wish finished first (index 0), false when the stop message won (index 1). The wish
// is moved into the select, so it does not outlive the race.
runtime::Task<bool> inhibit_or_stop(InhibitorSlot& slot, runtime::Receiver<int>& stop) {
  auto wish = wish_for(slot);
  auto r = co_await runtime::select(std::move(wish), runtime::select_recv(stop));
  co_return r.index() == 0;
}

TEST(SleepInhibitor, AnAbandonedCallStoresNothing) {
  START_LOGIND_OR_SKIP(bus, "silent");
  LogCapture logs;
  auto rt = make_runtime();
  InhibitorSlot slot;
  auto [tx, rx] = runtime::channel<int>(1);
  std::promise<bool> done;
  auto finished = done.get_future();
  // The lambda captures nothing and takes its references as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would die with the temporary lambda at the end of
  // this statement.
  rt->spawn([](InhibitorSlot& s, runtime::Receiver<int>& r,
               std::promise<bool>& p) -> runtime::Task<void> {
    p.set_value(co_await inhibit_or_stop(s, r));
  }(slot, rx, done));
  // The stop is sent only after the bus has seen the call; sent earlier, it could win before there
  // was any call to abandon.
  ASSERT_TRUE(bus.wait_for("inhibit", 1));
  ASSERT_TRUE(tx.try_send(1).has_value());
  // A bounded wait, so a select that never ends fails the test instead of hanging it.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(finished.get());
  EXPECT_FALSE(slot.holds());
  EXPECT_TRUE(logs.with_message(kWarning).empty());
}

}  // namespace
}  // namespace brennoak::app::inhibit
