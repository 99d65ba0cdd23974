/*
 * Runs real starts of the service on a private session bus against fake watchers, and checks the
 * outcome partly from outside, through gdbus and dbus-send. The Bus fixture brings up the bus and
 * a two-worker runtime for a test, and start() supplies a Plain tray and the call timeout. The
 * tests read next_service_number() before a start to foresee the name it will take, so no other
 * start may run in between.
 */
#include "tray_service/lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/session_bus.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/support/temp_dir.h"

namespace brennoak::tray_service {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

class Plain final : public TrayObject {
 public:
  std::string title_ = "Plain";
  std::string id() const override { return "plain"; }
  std::string title() const override { return title_; }
  std::vector<Icon> icon_pixmap() const override { return {}; }
  ToolTip tool_tip() const override { return {}; }
  std::vector<MenuItem> menu() const override { return {}; }
  bool menu_on_activate() const override { return true; }
  void activate(std::int32_t, std::int32_t) override {}
  void provide_xdg_activation_token(std::string) override {}
};

using Started = std::optional<std::expected<TrayHandle, TrayServiceError>>;

// The outer optional is filled once the task finishes, so in the tests *r is the start's own
// result and ASSERT_FALSE(*r) checks for a failed start.
Task<Started> start(runtime::Runtime* rt, std::chrono::milliseconds timeout) {
  auto task = spawn_tray_service(*rt, std::make_unique<Plain>(), {.call_timeout = timeout});
  co_return co_await std::move(task);
}

std::string item_name(std::uint64_t n) {
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// Asks through a gdbus process, so the answer is what another client of the bus sees. Output other
// than the exact line, a failed command included, counts as no owner.
bool name_has_owner(const std::string& name) {
  auto r = testing::run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.NameHasOwner", name});
  return r.out == "(true,)\n";
}

struct Bus : ::testing::Test {
  void SetUp() override {
    auto b = testing::PrivateSessionBus::start();
    if (!b) GTEST_SKIP() << b.error();
    bus = std::move(*b);
    auto r = runtime::Runtime::build({.workers = 2, .thread_name = "tray-test"});
    ASSERT_TRUE(r);
    rt = std::move(*r);
  }
  void TearDown() override {
    // A skipped SetUp leaves rt null, and TearDown still runs.
    if (rt) rt->shutdown();
  }
  std::unique_ptr<testing::PrivateSessionBus> bus;
  std::unique_ptr<runtime::Runtime> rt;
  testing::TempDir dir;
};

TEST_F(Bus, FailedStartsTellTheirKindTakeANumberAndLeaveTheirNameUnowned) {
  // No watcher at all.
  std::uint64_t n = next_service_number();
  // The bus itself answers for the missing name with a standard error, which is why this counts as
  // the watcher's failure; the "refuse" case below gives an error that does not pass as standard
  // and counts as a connection error.
  auto r = rt->block_on(start(rt.get(), kCallTimeout));
  ASSERT_FALSE(*r);
  EXPECT_EQ((*r).error().kind, TrayServiceError::Kind::Watcher);
  EXPECT_TRUE((*r).error().message().starts_with(
      "failed to register to the StatusNotifierWatcher: The name org.kde.StatusNotifierWatcher"))
      << (*r).error().message();
  EXPECT_FALSE(name_has_owner(item_name(n)));
  struct Case {
    const char* mode;
    TrayServiceError::Kind kind;
    std::string message;
  } cases[] = {
      {"no-host", TrayServiceError::Kind::NoHost, "no StatusNotifierHost exists"},
      {"refuse", TrayServiceError::Kind::Connection,
       "D-Bus connection error: the stand-in refuses every item"},
      {"not-bool", TrayServiceError::Kind::Connection,
       "D-Bus connection error: IsStatusNotifierHostRegistered is not a boolean but s"},
  };
  for (const auto& c : cases) {
    BRENNOAK_START_OR_SKIP(watcher, testing::FakeWatcher::start(c.mode, dir.path() / c.mode));
    std::uint64_t number = next_service_number();
    auto s = rt->block_on(start(rt.get(), kCallTimeout));
    ASSERT_FALSE(*s) << c.mode;
    EXPECT_EQ((*s).error().kind, c.kind) << c.mode;
    EXPECT_EQ((*s).error().message(), c.message);
    // These starts fail after the registration has reached the watcher, so it has recorded one
    // item, and the number is used up all the same.
    EXPECT_EQ(watcher->registered(), std::vector<std::string>{item_name(number)});
    EXPECT_EQ(next_service_number(), number + 1);
    EXPECT_FALSE(name_has_owner(item_name(number)));
  }
}

TEST_F(Bus, AnUnansweredCallEndsTheStartAtItsTimeLimit) {
  BRENNOAK_START_OR_SKIP(watcher, testing::FakeWatcher::start("hang", dir.path() / "hang"));
  // Short, so the test need not sit out the default 25 seconds. The expired call is not a standard
  // error reply and so ends up as a connection error.
  auto r = rt->block_on(start(rt.get(), 300ms));
  ASSERT_FALSE(*r);
  EXPECT_EQ((*r).error().kind, TrayServiceError::Kind::Connection);
  EXPECT_TRUE((*r).error().message().starts_with("D-Bus connection error: ")) << (*r).error().message();
}

TEST_F(Bus, ANameHeldElsewhereEndsTheStartAsAConnectionError) {
  BRENNOAK_START_OR_SKIP(watcher, testing::FakeWatcher::start("host", dir.path() / "host"));
  // Another connection holds the next name and does not allow replacement.
  GError* error = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus->address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(other, nullptr);
  std::string taken = item_name(next_service_number());
  GVariant* reply = g_dbus_connection_call_sync(
      other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", taken.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  auto r = rt->block_on(start(rt.get(), kCallTimeout));
  ASSERT_FALSE(*r);
  EXPECT_EQ((*r).error().message(), "D-Bus connection error: generated name should be unique");
  // The name is claimed before the watcher is called, so nothing has been registered.
  EXPECT_TRUE(watcher->registered().empty());
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
}

TEST_F(Bus, AReturningWatcherIsRegisteredAgainWithoutHoldingTheStateLock) {
  auto record = dir.path() / "record";
  BRENNOAK_START_OR_SKIP(watcher, testing::FakeWatcher::start("host", record));
  std::string name = item_name(next_service_number());
  // Long enough for the hung registration further down to stay pending while the reads and updates
  // run.
  auto r = rt->block_on(start(rt.get(), 60s));
  ASSERT_TRUE(*r) << (*r).error().message();
  TrayHandle handle = std::move(**r);
  // A NameOwnerChanged-shaped signal from anyone but the bus, with a body of another shape, is
  // not the bus's and does not end the loop.
  auto owner = testing::run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                     "--object-path", "/org/freedesktop/DBus", "--method",
                                     "org.freedesktop.DBus.GetNameOwner", name});
  // gdbus prints (':1.5',) here: skipping two characters and stopping at the next quote, at
  // position 6, leaves the four characters :1.5.
  std::string unique = owner.out.substr(2, owner.out.find('\'', 2) - 2);
  auto sent = testing::run_command({"dbus-send", "--session", "--type=signal", "--dest=" + unique,
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameOwnerChanged",
                                    "string:org.kde.StatusNotifierWatcher", "int32:5"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_FALSE(name_has_owner("org.example.nothing"));  // a round trip after the signal
  watcher->stop();
  // It writes to the same record as the first watcher, so the two entries are one from the start
  // and one from the new registration.
  BRENNOAK_START_OR_SKIP(hung, testing::FakeWatcher::start("hang", record));
  ASSERT_TRUE(hung->wait_for_registrations(2));
  EXPECT_EQ(hung->registered(), (std::vector<std::string>{name, name}));
  // The registration is unanswered; reads and updates go on meanwhile.
  auto title = testing::run_command({"gdbus", "call", "--session", "--timeout", "20", "--dest",
                                     name, "--object-path", "/StatusNotifierItem", "--method",
                                     "org.freedesktop.DBus.Properties.Get",
                                     "org.kde.StatusNotifierItem", "Title"});
  EXPECT_EQ(title.out, "(<'Plain'>,)\n") << title.err;
  auto change = [](TrayObject& t) {
    static_cast<Plain&>(t).title_ = "Changed";
    return 7;
  };
  // The first turn changes the title and the rest set it to the same text, so updates that bring
  // nothing new must be answered too.
  for (int i = 0; i < 10; ++i) {
    auto answered = rt->block_on(handle.update(change));
    EXPECT_EQ(answered, 7);
  }
}

}  // namespace
}  // namespace brennoak::tray_service
