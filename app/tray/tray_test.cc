#include <gtest/gtest.h>
#include <png.h>
#include <spdlog/sinks/ostream_sink.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/tray/linux.h"
#include "app/tray/mod.h"
#include "app/windows/windows.h"
#include "platform/log/log.h"
#include "tests/support/session_bus.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::tray {
namespace {

using namespace std::chrono_literals;
using linux::TrayRow;

std::ostringstream& log_text() {
  static std::ostringstream out;
  // The static initialiser installs the sink once per process. The first call therefore has to
  // come before the code whose warnings are to be captured; the fixture's SetUp makes it.
  static bool installed = [] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    return bool(log::init_with(*log::Filter::parse("warn"), false, sink));
  }();
  EXPECT_TRUE(installed);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fills the whole id with one byte value, so different arguments give different ids that are easy
// to tell apart in a failure message.
core::VorleId vorle(std::uint8_t b) {
  core::VorleId id;
  id.bytes.fill(b);
  return id;
}

// Records every call; its clock moves only when the tray sleeps.
class Recorder final : public TrayPorts {
 public:
  explicit Recorder(runtime::Runtime& rt) : rt_(rt) {}

  runtime::Runtime& runtime() override { return rt_; }
  std::shared_ptr<linux::LinuxTray> linux_tray() override {
    std::lock_guard l(mu_);
    return tray_;
  }
  std::shared_ptr<linux::LinuxTray> register_linux_tray(
      std::shared_ptr<linux::LinuxTray> tray) override {
    std::lock_guard l(mu_);
    // Keeps the first tray like the real adapter does, so tests can rely on the same rule.
    if (!tray_) tray_ = std::move(tray);
    return tray_;
  }
  Clock::time_point now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Moves the clock and returns at once, so the tray's waits take no real time and show up as a
  // difference between two now() readings.
  void sleep_for(Clock::duration d) override {
    std::lock_guard l(mu_);
    now_ += d;
  }
  void remember_activation_token(std::string token) override {
    std::lock_guard l(mu_);
    token_at_ = now_;
    // mu_ is already held here, so this must be record_locked; record would lock the same
    // non-recursive mutex again.
    record_locked("remember_activation_token " + token);
  }
  bool token_fresh_since(Clock::time_point since) override {
    std::lock_guard l(mu_);
    // The limit is inclusive: a token that arrived exactly at since is fresh.
    return token_at_ && *token_at_ >= since;
  }
  bool keys_waiting() override { return keys_waiting_; }
  void show_main_window() override { record("show_main_window"); }
  bool has_window(const std::string& label) override { return label == "main"; }
  std::expected<bool, std::string> window_has_focus(const std::string&) override { return true; }
  // Reports that no share window is open, so a Share action goes on to open_share_window, which is
  // recorded.
  bool bring_share_window_forward(const core::VorleId&) override { return false; }
  std::expected<void, AppError> open_share_window(const core::VorleId& id,
                                                  const std::string& name) override {
    record("open_share_window " + id.to_hex() + " " + name);
    return {};
  }
  std::expected<void, AppError> open_confirm_window(
      const std::optional<core::VorleId>& stop) override {
    record(stop ? "open_confirm_window stop " + stop->to_hex() : "open_confirm_window quit");
    return {};
  }
  std::expected<void, AppError> emit(const std::string& event, bool to_main) override {
    record("emit " + event + (to_main ? " main" : " all"));
    return {};
  }
  // Answers from the rows stored in the tray, so setting the rows is all a test needs to decide
  // which vorles exist. The made-up root path ends in the id's hex form, which has_bookmark and
  // remove_bookmarks depend on.
  std::expected<VorleFolder, AppError> find_owned_vorle(const core::VorleId& id) override {
    for (auto& r : tray_snapshot_rows()) {
      if (r.vorle_id == id) return VorleFolder{r.name, "/vorles/" + id.to_hex()};
    }
    return std::unexpected(AppError("that vorle is not on this device any more"));
  }
  runtime::Task<bool> is_busy(core::VorleId id) override {
    for (auto& r : tray_snapshot_rows()) {
      // A row is busy exactly when it carries a busy text, whatever that text says.
      if (r.vorle_id == id) co_return r.busy.has_value();
    }
    co_return false;
  }
  runtime::Task<std::expected<VorleFolder, AppError>> core_blocking_vorle(
      core::VorleId id) override {
    co_return find_owned_vorle(id);
  }
  runtime::Task<std::expected<void, AppError>> core_blocking_sharing(core::VorleId id,
                                                                     bool wanted) override {
    record("core_blocking_sharing " + id.to_hex() + (wanted ? " true" : " false"));
    co_return std::expected<void, AppError>{};
  }
  std::string window_text_for_error(const AppError& e) override { return e.chain_text(); }
  void show_problem(const core::VorleId& id, const std::string& text) override {
    record("show_problem " + id.to_hex() + " " + text);
  }
  bool has_bookmark(const std::filesystem::path& folder) override {
    for (auto& r : tray_snapshot_rows()) {
      // Matches the path that find_owned_vorle builds, so a row's mounted flag doubles as its
      // bookmark.
      if (folder == "/vorles/" + r.vorle_id.to_hex()) return r.mounted;
    }
    return false;
  }
  std::expected<void, AppError> remove_bookmarks(const std::filesystem::path& folder) override {
    // Recorded before the failure is returned, so a failing removal still appears among the calls.
    record("remove_bookmarks " + folder.filename().string());
    if (fail_removal_) return std::unexpected(AppError("cannot write the bookmarks"));
    return {};
  }
  void spawn_mount(const core::VorleId& id) override { record("spawn_mount " + id.to_hex()); }
  runtime::Task<void> start_sharing(core::VorleId id) override {
    record("start_sharing " + id.to_hex());
    co_return;
  }
  runtime::Task<void> refresh_tray() override {
    record("refresh_tray");
    co_return;
  }

  // Gives no rows before a tray is registered. It locks mu_ through linux_tray, so it must not be
  // called with mu_ held.
  std::vector<TrayRow> tray_snapshot_rows() {
    auto t = linux_tray();
    return t ? t->snapshot().rows : std::vector<TrayRow>{};
  }
  void record(const std::string& line) {
    std::lock_guard l(mu_);
    record_locked(line);
  }
  // The caller must hold mu_. The notification wakes a test waiting in calls_until.
  void record_locked(const std::string& line) {
    calls_.push_back(line);
    cv_.notify_all();
  }
  // The calls, once `ending` was recorded (at most 10 s).
  std::vector<std::string> calls_until(const std::string& ending) {
    std::unique_lock l(mu_);
    // The predicate is checked before the first wait, so a line recorded earlier is found at once.
    // After a timeout the calls so far are returned, and the test's comparison then fails instead
    // of hanging.
    cv_.wait_for(l, 10s, [&] { return std::find(calls_.begin(), calls_.end(), ending) != calls_.end(); });
    return calls_;
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  bool keys_waiting_ = false;
  bool fail_removal_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  // Starting at 10 s leaves room to subtract the freshness margin from a click; the case without
  // that room is tested separately.
  Clock::time_point now_ = Clock::time_point(10s);
  // Empty until a token arrives, and until then nothing counts as fresh.
  std::optional<Clock::time_point> token_at_;
  std::shared_ptr<linux::LinuxTray> tray_;

 private:
  runtime::Runtime& rt_;
};

struct Tray : ::testing::Test {
  void SetUp() override {
    auto r = runtime::Runtime::build({.workers = 2, .thread_name = "app-tray-test"});
    ASSERT_TRUE(r);
    rt = std::move(*r);
    // The Recorder keeps a reference to the runtime, so the runtime must be built first.
    app = std::make_shared<Recorder>(*rt);
    app->register_linux_tray(std::make_shared<linux::LinuxTray>());
    log_text().str("");
  }
  void TearDown() override {
    // rt is null when a derived SetUp skipped before reaching this one; TearDown still runs in
    // that case.
    if (rt) rt->shutdown();
  }
  void rows(std::vector<TrayRow> r) { linux::set_tray_rows(app, std::move(r)); }
  // Runs the action thread's body on this thread, the click at the recorder's now.
  void click(TrayAction action) {
    TrayClick c{app, action, app->now(), fresh_after(app->now())};
    tray_menu_action(std::move(c));
  }
  // Declared before app so that it is destroyed after it, because the Recorder refers to the
  // runtime.
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<Recorder> app;
};

// Labels with their depth, "-" for a separator, "(off)" for a disabled entry.
void describe(const std::vector<tray_service::MenuItem>& items, int depth,
              std::vector<std::string>& out) {
  for (auto& item : items) {
    // Each level indents by two spaces, so an entry of a vorle's submenu at depth 1 reads "
    // Mount".
    std::string pad(depth * 2, ' ');
    if (auto* s = std::get_if<tray_service::StandardItem>(&item)) {
      out.push_back(pad + s->label + (s->enabled ? "" : " (off)"));
    } else if (auto* m = std::get_if<tray_service::SubMenu>(&item)) {
      out.push_back(pad + m->label + ">");
      describe(m->submenu, depth + 1, out);
    } else {
      out.push_back(pad + "-");
    }
  }
}

TEST_F(Tray, MenuListsRowsInOrderWithTheirStateAndActions) {
  std::vector<std::string> empty;
  // Without rows there is a single separator; the second one appears only below a list of vorles.
  describe(linux::tray_menu(app, {}), 0, empty);
  EXPECT_EQ(empty, (std::vector<std::string>{"Open Brennoak", "-", "New vorle\u2026", "Quit"}));

  // The values after name and id are the busy text, mounted and sharing. The rows cover a shared
  // vorle that is not mounted, a busy one, and a mounted one that is not shared.
  rows({{"my_files", vorle(1), std::nullopt, false, true},
        {"Photos", vorle(2), "Renaming\u2026", true, true},
        {"Music", vorle(3), std::nullopt, true, false}});
  std::vector<std::string> got;
  describe(linux::AppTray(app, {}, {}).menu(), 0, got);
  // The underscore is doubled because menu labels treat a single one as an access-key mark. The
  // busy row is a disabled entry without a submenu, even though its mounted and sharing flags are
  // both set.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Open Brennoak", "-",
                     "my__files \u2014 sharing>", "  Share\u2026", "  Mount", "  Stop sharing\u2026",
                     "Photos \u2014 Renaming\u2026 (off)",
                     "Music \u2014 not sharing>", "  Share\u2026", "  Eject", "  Start sharing",
                     "-", "New vorle\u2026", "Quit"}));
}

TEST_F(Tray, EachEntryCarriesItsAction) {
  rows({{"a", vorle(1), std::nullopt, true, true}, {"b", vorle(2), std::nullopt, false, false}});
  auto menu = linux::tray_menu(app, linux::tray_snapshot(*app));
  linux::AppTray object(app, {}, {});
  // Indexes 0 and 1 are the open entry and the separator, so the rows start at 2. Inside a
  // submenu, index 2 is the entry that starts or stops sharing.
  auto& a = std::get<tray_service::SubMenu>(menu[2]).submenu;
  auto& b = std::get<tray_service::SubMenu>(menu[3]).submenu;
  std::get<tray_service::StandardItem>(b[2]).on_click(object);  // Start sharing of b
  // The click's work runs on another thread, so the test waits for the last expected call before
  // comparing the list.
  auto calls = app->calls_until("start_sharing " + vorle(2).to_hex());
  // The wanted state is stored before sharing starts, and the main window is not shown for this
  // action.
  EXPECT_EQ(calls, (std::vector<std::string>{"core_blocking_sharing " + vorle(2).to_hex() + " true",
                                             "start_sharing " + vorle(2).to_hex()}));
  std::get<tray_service::StandardItem>(a[2]).on_click(object);  // Stop sharing of a
  calls = app->calls_until("open_confirm_window stop " + vorle(1).to_hex());
  EXPECT_EQ(calls.back(), "open_confirm_window stop " + vorle(1).to_hex());
  // Only the last two lines are checked, because the list still holds the calls from the first
  // click.
  EXPECT_EQ(calls[calls.size() - 2], "show_main_window");
}

TEST_F(Tray, ActionsMakeTheirCallsInOrder) {
  // The underscore in the name shows that the doubling used for menu labels does not reach the
  // share window, which gets plain "a_b".
  rows({{"a_b", vorle(1), std::nullopt, false, false}});
  const std::string hex = vorle(1).to_hex();
  struct Case {
    TrayAction action;
    std::vector<std::string> calls;
  } cases[] = {
      {{TrayAction::Kind::Open, {}}, {"show_main_window"}},
      {{TrayAction::Kind::Share, vorle(1)}, {"show_main_window", "open_share_window " + hex + " a_b"}},
      {{TrayAction::Kind::StopSharing, vorle(1)},
       {"show_main_window", "open_confirm_window stop " + hex}},
      {{TrayAction::Kind::NewVorle, {}}, {"show_main_window", "emit new-vorle main"}},
      {{TrayAction::Kind::Quit, {}}, {"show_main_window", "open_confirm_window quit"}},
  };
  for (auto& c : cases) {
    // Each case is compared with its own calls only, so the previous ones are cleared first.
    app->calls_.clear();
    click(c.action);
    EXPECT_EQ(app->calls(), c.calls) << static_cast<int>(c.action.kind);
  }
}

TEST_F(Tray, TokenFreshnessAndTheWaitWithout) {
  // Arrived 400 ms before the click: fresh, so the action runs at once.
  app->remember_activation_token("t1");
  // The token was stamped at 10 s, so this click falls at 10.4 s. It causes no wait, which puts
  // the second click at 10.6 s, past the freshness limit.
  app->now_ += 400ms;
  auto before = app->now();
  click({TrayAction::Kind::Open, {}});
  // An unchanged clock proves that the action never slept.
  EXPECT_EQ(app->now(), before);
  // 600 ms before: stale, the action waits the whole 300 ms first.
  app->now_ += 200ms;
  before = app->now();
  click({TrayAction::Kind::Open, {}});
  EXPECT_GE(app->now() - before, kTokenWait);
  // The upper bound leaves room for a small overshoot, since the wait may be made of several short
  // sleeps.
  EXPECT_LT(app->now() - before, kTokenWait + 10ms);
  // Close to the clock's zero the margin cannot be subtracted, so the click's own time comes back
  // as the limit: 100 ms stays 100 ms.
  EXPECT_EQ(fresh_after(Clock::time_point(100ms)), Clock::time_point(100ms));
}

TEST_F(Tray, WhileKeysWaitOnlyQuitDoesItsWork) {
  rows({{"a", vorle(1), std::nullopt, false, false}});
  app->keys_waiting_ = true;
  click({TrayAction::Kind::StartSharing, vorle(1)});
  click({TrayAction::Kind::NewVorle, {}});
  // One line comes from each click: both actions only raise the main window. StartSharing does not
  // raise it otherwise, and NewVorle sends no event here.
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"show_main_window", "show_main_window"}));
  app->calls_.clear();
  click({TrayAction::Kind::Quit, {}});
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"show_main_window", "open_confirm_window quit"}));
}

TEST_F(Tray, ShareOfAVorleGoneLogsAndOpensNothing) {
  // No rows were stored, so the lookup of this id fails.
  click({TrayAction::Kind::Share, vorle(9)});
  // The main window is raised before the vorle is looked up, so that call remains even though the
  // action fails.
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"show_main_window"}));
  auto text = log_text().str();
  EXPECT_EQ(count_of(text, "tray menu action failed"), 1u) << text;
  EXPECT_NE(text.find("that vorle is not on this device any more"), std::string::npos) << text;
  EXPECT_NE(text.find("brennoak_app::tray"), std::string::npos) << text;
}

TEST_F(Tray, EjectAndStartSharingFollowTheFolderAndTheBusyState) {
  rows({{"plain", vorle(1), std::nullopt, false, false},
        {"mounted", vorle(2), std::nullopt, true, false},
        {"busy", vorle(3), "Renaming\u2026", false, false}});
  // Unbookmarked: mounted instead.
  rt->block_on(tray_eject_action(app, vorle(1)));
  // What the action does follows from has_bookmark when it runs: this row is not mounted, so it is
  // mounted instead of ejected.
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"spawn_mount " + vorle(1).to_hex()}));
  // Bookmarked and the removal fails: warned, shown, announced and refreshed all the same.
  app->calls_.clear();
  app->fail_removal_ = true;
  rt->block_on(tray_eject_action(app, vorle(2)));
  EXPECT_EQ(app->calls(), (std::vector<std::string>{
                              "remove_bookmarks " + vorle(2).to_hex(),
                              "show_problem " + vorle(2).to_hex() + " cannot write the bookmarks",
                              "emit mount-changed all", "refresh_tray"}));
  EXPECT_EQ(count_of(log_text().str(), "eject failed"), 1u);
  // Busy: the problem and nothing else.
  for (bool eject : {true, false}) {
    // The busy row is neither mounted nor shared, so both actions would otherwise have work to do.
    // The exact comparison shows that the busy check comes before any of it.
    app->calls_.clear();
    if (eject) rt->block_on(tray_eject_action(app, vorle(3)));
    else rt->block_on(tray_start_sharing_action(app, vorle(3)));
    EXPECT_EQ(app->calls(), (std::vector<std::string>{"show_problem " + vorle(3).to_hex() + " " +
                                                      kBusyText}));
  }
}

// Encodes w by h pixels of four bytes each, in RGBA order, as a PNG held in memory.
std::vector<unsigned char> png_of(const std::vector<unsigned char>& rgba, int w, int h) {
  png_image image{};
  // libpng's simplified interface refuses an image whose version is not set, and expects the
  // remaining fields to start out as zero.
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer given, the call only reports the size needed; the second call does the writing.
  // A row stride of 0 lets libpng work it out from the width.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST_F(Tray, IconPixmapIsArgbInNetworkOrder) {
  // Three pixels: a clear one, a white one and an opaque green. In the result alpha moves to the
  // front, so 46, 164, 79, 255 becomes 255, 46, 164, 79.
  auto png = png_of({0, 0, 0, 0, 255, 255, 255, 255, 46, 164, 79, 255}, 3, 1);
  auto icons = linux::tray_icon_pixmap(png.data(), png.size());
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 3);
  EXPECT_EQ(icons[0].height, 1);
  EXPECT_EQ(icons[0].data, (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 255, 255, 46, 164, 79}));
  // This has to be checked before the junk below is decoded, since that adds a warning to the same
  // log.
  EXPECT_TRUE(log_text().str().empty());

  const unsigned char junk[] = "not an image at all";
  // Unreadable data gives an empty list and one warning, so a bad icon does not stop the tray.
  EXPECT_TRUE(linux::tray_icon_pixmap(junk, sizeof junk).empty());
  auto text = log_text().str();
  EXPECT_EQ(count_of(text, "the tray icon could not be read"), 1u) << text;
  EXPECT_NE(text.find("brennoak_app::tray::linux"), std::string::npos) << text;
}

TEST_F(Tray, StoredIconsAreTheDriveAndTheDot) {
  auto idle = linux::idle_icons();
  auto active = linux::active_icons();
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_EQ(active.size(), 1u);
  for (auto* icon : {&idle[0], &active[0]}) {
    EXPECT_EQ(icon->width, 64);
    EXPECT_EQ(icon->height, 64);
    // 64 by 64 pixels at four bytes each make 16384 bytes.
    EXPECT_EQ(icon->data.size(), 16384u);
  }
  // Steps through whole pixels in ARGB order and looks for the opaque colour 2e a4 4f, which is
  // 46, 164, 79 in decimal.
  auto green = [](const tray_service::Icon& i) {
    for (std::size_t p = 0; p < i.data.size(); p += 4) {
      if (i.data[p] == 255 && i.data[p + 1] == 0x2e && i.data[p + 2] == 0xa4 && i.data[p + 3] == 0x4f)
        return true;
    }
    return false;
  };
  EXPECT_FALSE(green(idle[0]));
  EXPECT_TRUE(green(active[0]));
  // Pixels are either clear or opaque.
  for (std::size_t p = 0; p < idle[0].data.size(); p += 4) {
    std::uint32_t v = idle[0].data[p] << 24 | idle[0].data[p + 1] << 16 | idle[0].data[p + 2] << 8 |
                      idle[0].data[p + 3];
    // Only 0 (clear) and ffffffff (opaque white) may occur, so the idle icon has no colour and no
    // half-transparent edges.
    ASSERT_TRUE(v == 0 || v == 0xffffffffu) << p;
  }
  linux::AppTray object(app, idle, active);
  EXPECT_EQ(object.icon_pixmap(), idle);
  // The object was built before the flag changed, so this shows that icon_pixmap reads the shared
  // state each time it is asked.
  linux::set_tray_active(app, true);
  EXPECT_EQ(object.icon_pixmap(), active);
}

TEST_F(Tray, StateIsKeptWithoutAServiceAndBeforeSetup) {
  rows({{"a", vorle(1), std::nullopt, false, false}});
  linux::set_tray_active(app, true);
  auto snap = linux::tray_snapshot(*app);
  EXPECT_EQ(snap.rows.size(), 1u);
  EXPECT_TRUE(snap.active);
  // No service was started, so there is no handle, yet the rows and the flag above were stored.
  EXPECT_FALSE(app->linux_tray()->handle());
  // A second registration keeps the first.
  auto kept = app->register_linux_tray(std::make_shared<linux::LinuxTray>());
  // The tray passed in was empty; finding one row proves that the first registration came back.
  EXPECT_EQ(kept->snapshot().rows.size(), 1u);
  // Before any is registered the values are dropped.
  auto bare = std::make_shared<Recorder>(*rt);
  // This Recorder has no tray state, and storing rows must not create one.
  linux::set_tray_rows(bare, {{"b", vorle(2), std::nullopt, false, false}});
  EXPECT_FALSE(bare->linux_tray());
}

TEST_F(Tray, ClickStartsItsThreadAndReturns) {
  // Unlike the fixture's click, this goes through the tray's own thread, so the result has to be
  // waited for.
  on_tray_click(app, {TrayAction::Kind::Open, {}});
  EXPECT_EQ(app->calls_until("show_main_window"), (std::vector<std::string>{"show_main_window"}));
}

struct Started : Tray {
  void SetUp() override {
    auto b = testing::PrivateSessionBus::start();
    // Skipping here leaves before the base SetUp, so the runtime stays null and TearDown has
    // nothing to shut down.
    if (!b) GTEST_SKIP() << b.error();
    bus = std::move(*b);
    Tray::SetUp();
  }
  // TearDown shuts down the runtime before the fixture's members are destroyed, so the bus and the
  // directory are still there at that point.
  std::unique_ptr<testing::PrivateSessionBus> bus;
  testing::TempDir dir;
};

// Polls for about 20 s at most, 2000 rounds of 10 ms. f is called once more for the result, so it
// must be harmless to repeat.
bool wait_until(const std::function<bool()>& f) {
  for (int i = 0; i < 2000 && !f(); ++i) std::this_thread::sleep_for(10ms);
  return f();
}

TEST_F(Started, WithoutAWatcherOneWarningAndTheStateGoesOn) {
  // A new Recorder without a registered tray, because setup_tray is to register its own; the
  // fixture's app already has one.
  auto fresh = std::make_shared<Recorder>(*rt);
  linux::setup_tray(fresh);
  // Registration fails in the background after setup_tray has returned, so the test waits for the
  // warning to appear.
  ASSERT_TRUE(wait_until([] { return log_text().str().find("no tray icon") != std::string::npos; }));
  auto text = log_text().str();
  EXPECT_EQ(count_of(text, linux::kNoTrayWarning), 1u) << text;
  EXPECT_NE(text.find("failed to register to the StatusNotifierWatcher"), std::string::npos) << text;
  // Rows are still accepted and can be read back after the failed start; there is just no service
  // handle to publish them.
  linux::set_tray_rows(fresh, {{"a", vorle(1), std::nullopt, false, false}});
  EXPECT_FALSE(fresh->linux_tray()->handle());
  EXPECT_EQ(linux::tray_snapshot(*fresh).rows.size(), 1u);
}

TEST_F(Started, RowsStoredWhileStartingArePublished) {
  auto watcher = testing::FakeWatcher::start("host", dir.path() / "record");
  if (!watcher) GTEST_SKIP() << watcher.error();
  auto fresh = std::make_shared<Recorder>(*rt);
  linux::setup_tray(fresh);
  // Stored straight after setup_tray, without waiting for the handle, so the rows can arrive while
  // the service is still starting.
  linux::set_tray_rows(fresh, {{"early_row", vorle(1), std::nullopt, false, false}});
  ASSERT_TRUE(wait_until([&] { return fresh->linux_tray()->handle().has_value(); }));
  ASSERT_TRUE((*watcher)->wait_for_registrations(1));
  // The service's own tray object answers with the rows stored while it started.
  auto handle = *fresh->linux_tray()->handle();
  auto read = [](tray_service::TrayObject& t) {
    std::vector<std::string> out;
    describe(t.menu(), 0, out);
    return out;
  };
  // The menu is read through the service's handle and not through the Recorder, which shows that
  // the early rows reached the object the service uses.
  auto labels = rt->block_on(handle.update(read));
  ASSERT_TRUE(labels);
  EXPECT_NE(std::find(labels->begin(), labels->end(), "early__row \u2014 not sharing>"),
            labels->end());
}

}  // namespace
}  // namespace brennoak::app::tray
