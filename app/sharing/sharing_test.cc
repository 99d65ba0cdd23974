/*
 * These tests drive the start-up, waiting-work and mount tasks against a real state database in a
 * temporary folder, with an in-memory key store and recorded shell events in place of the desktop.
 * The fixture registers the shared states that the tasks fetch from the app by type, and a test
 * swaps a single service function when it needs a failure or a delay. Tasks run through block_on,
 * so their effects on the store, the receivers' status and the problems can be checked right
 * after. The exceptions are the setup step, which returns before its work is done and is polled,
 * and the blocking steps, which are called directly.
 */
#include "app/sharing/sharing.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <sys/prctl.h>

#include <fstream>
#include <thread>

#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/sharing/home_neighbours.h"
#include "app/words/words.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/drive_marker/drive_marker.h"
#include "core/lock_file/lock_file.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/runtime/select.h"
#include "platform/shell/recording.h"
#include "tests/support/lock_holder.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::sharing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::store::testing::joined_row;
using core::store::testing::new_vorle_id;
using core::store::testing::owned_row;

// Member order matters: `dir` is built first and destroyed last, so the folder outlasts the
// database in it, and `rt` stands before `app`, which keeps a reference to it. `old_home` is read
// before the constructor body changes HOME, so the destructor puts back the real value.
struct StartupTest : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  std::shared_ptr<core::store::StateStore> store;
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<receiving::Receivers> receivers = std::make_shared<receiving::Receivers>();
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  std::shared_ptr<core::SecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  std::mutex mu;
  std::vector<core::VorleId> started;
  std::atomic<int> waiting_runs{0};
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  // HOME is redirected because mounting writes bookmarks under the home folder, and
  // XDG_CONFIG_HOME is removed because it would take precedence over the .config folder there.
  // Without both, a test could touch the bookmarks of the person running it.
  StartupTest() {
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    store = *core::store::open_state_database(dir.path() / "data");
    st = std::make_shared<state::AppState>(
        dir.path() / "data", store, core::disk::new_disk_turns(core::disk::system_turn_clock()),
        false);
    services->open_keys = [this](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, AppError> { return secrets; };
    // Stands in for real receiving: it only notes which vorle would have been started. The lock is
    // there because this may run on a worker of the runtime, of which there are two.
    services->start_receivers = [this](shell::App&, RunnerNeeds needs) -> runtime::Task<void> {
      std::lock_guard lock(mu);
      started.push_back(needs.row.vorle_id);
      co_return;
    };
    app.states().manage(st);
    app.states().manage(receivers);
    app.states().manage(services);
    app.states().manage(std::make_shared<problems::Problems>());
  }
  ~StartupTest() override { ::setenv("HOME", old_home.c_str(), 1); }
  // Counts events by name only; their payloads are not compared.
  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == event;
    return n;
  }
};

// Rows are added one by one to show which of them counts: a received vorle whose kind is Cli
// leaves the answer at false, and an owned row turns it to true.
TEST_F(StartupTest, AFirstStartHasNothingToResume) {
  EXPECT_FALSE(anything_to_resume(*store));
  auto row = joined_row(new_vorle_id());
  row.kind = core::store::OwningProgram::Cli;
  ASSERT_TRUE(store->add_joined_vorle(row));
  EXPECT_FALSE(anything_to_resume(*store)) << "a received vorle of the other program";
  ASSERT_TRUE(store->add_owned_vorle(owned_row(new_vorle_id())));
  EXPECT_TRUE(anything_to_resume(*store));
}

TEST_F(StartupTest, AFirstStartSetsTheDeviceUpForAReceiverName) {
  ASSERT_FALSE(anything_to_resume(*store));
  fs::create_directories(st->data_folder);
  ASSERT_FALSE(store->write_receiver_name("Ana")) << "no device row before the start";
  start_startup_task(app);
  // The setup step hands the work to the runtime and returns; the row comes from that task.
  auto until = std::chrono::steady_clock::now() + 60s;
  // The first test tells a failed read from a successful one, the second whether the row is there.
  // A read that fails while the task is still writing therefore means another round, up to the 60
  // seconds.
  auto set_up = [&] {
    auto d = store->device();
    return d && *d;
  };
  while (!set_up() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto device = store->device();
  ASSERT_TRUE(device && *device);
  // The row exists but carries no node id yet: a first start makes the row that a receiver name
  // needs and nothing beyond it here.
  EXPECT_FALSE((*device)->node_id.has_value());
  ASSERT_TRUE(store->write_receiver_name("Ana"));
  EXPECT_EQ(store->read_receiver_name().value(), std::optional<std::string>("Ana"));
  rt->block_on(first_start_task(app));
  EXPECT_EQ(store->read_receiver_name().value(), std::optional<std::string>("Ana")) << "a second start keeps the row";
}

// One vorle for each outcome: its lock taken elsewhere, paused, and free to run. All three get a
// runner entry, but only the free one is handed to start_receivers.
TEST_F(StartupTest, StartUpWithADownloadLockHeldElsewhereAndAPausedVorle) {
  auto held = joined_row(new_vorle_id(), 1000);
  held.output_dir = dir.path() / "in-a";
  auto paused = joined_row(new_vorle_id(), 2000);
  paused.output_dir = dir.path() / "in-b";
  paused.paused = true;
  auto running = joined_row(new_vorle_id(), 3000);
  running.output_dir = dir.path() / "in-c";
  for (auto* r : {&held, &paused, &running}) ASSERT_TRUE(store->add_joined_vorle(*r));
  fs::create_directories(st->data_folder);
  // Must be taken before the start-up task runs and kept until the checks are done, since the task
  // decides on the first vorle by trying this very lock.
  brennoak::testing::LockHolder other(core::download_lock_path(st->data_folder, held.vorle_id));

  rt->block_on(startup_task(app));

  {
    std::lock_guard lock(receivers->status_mu);
    ASSERT_TRUE(receivers->status.contains(held.vorle_id));
    EXPECT_EQ(receivers->status[held.vorle_id].state, "stopped");
    EXPECT_EQ(receivers->status[held.vorle_id].message, std::string(receiving::kOtherProgramWords));
    EXPECT_EQ(receivers->status[paused.vorle_id].state, "paused");
    EXPECT_EQ(receivers->status[paused.vorle_id].message, std::nullopt);
  }
  {
    std::lock_guard lock(receivers->runners_mu);
    EXPECT_EQ(receivers->runners.size(), 3u);
    // The entry without a lock is what tells a vorle held elsewhere from a paused one, which keeps
    // its lock although nothing runs for it.
    EXPECT_FALSE(receivers->runners[held.vorle_id].lock.has_value());
    EXPECT_TRUE(receivers->runners[paused.vorle_id].lock.has_value());
  }
  // This process holds the paused vorle's lock: another open finds it taken.
  auto again = core::try_lock_file(core::download_lock_path(st->data_folder, paused.vorle_id));
  // Two layers again: the outer value says that trying the lock worked, the empty inner one that
  // somebody holds it. An error in the outer value would prove nothing about the holder.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(started, std::vector<core::VorleId>{running.vorle_id}) << "only the free one runs";
  EXPECT_GE(count("received-changed"), 1u);
  EXPECT_TRUE(*store->device()) << "the start work made the device row";
}

// Without a key store at start-up every received vorle still has its entry, stopped with the
// key store's words (a paused one stays paused), so it is listed and can be resumed later.
TEST_F(StartupTest, WithoutAKeyStoreEachReceivedVorleIsStoppedWithTheKeyStoreWords) {
  auto first = joined_row(new_vorle_id(), 1000);
  first.output_dir = dir.path() / "in-a";
  auto paused = joined_row(new_vorle_id(), 2000);
  paused.output_dir = dir.path() / "in-b";
  paused.paused = true;
  for (auto* r : {&first, &paused}) ASSERT_TRUE(store->add_joined_vorle(*r));
  // Replaces the fixture's key store after the rows are in place, so that the failure falls on a
  // start which does have vorles to resume.
  services->open_keys = [](core::store::StateStore&, const fs::path&)
      -> std::expected<std::shared_ptr<core::SecretStore>, AppError> {
    return std::unexpected(AppError::from(core::SecretStoreError::unavailable("the keyring", "locked")));
  };

  rt->block_on(startup_task(app));

  {
    std::lock_guard lock(receivers->status_mu);
    EXPECT_EQ(receivers->status[first.vorle_id].state, "stopped");
    EXPECT_EQ(receivers->status[first.vorle_id].message, std::string(words::kKeyStoreWords));
    EXPECT_EQ(receivers->status[paused.vorle_id].state, "paused");
  }
  {
    std::lock_guard lock(receivers->runners_mu);
    EXPECT_EQ(receivers->runners.size(), 2u);
    // The lock is taken even though the keys could not be opened, so the stopped vorle stays with
    // this process until it is resumed.
    EXPECT_TRUE(receivers->runners[first.vorle_id].lock.has_value());
  }
  EXPECT_TRUE(started.empty());
  // An entry counts as running here although its state is "stopped" and start_receivers was not
  // called: what is asked is whether a runner entry exists.
  EXPECT_TRUE(rt->block_on(receiving::is_running(*receivers, first.vorle_id))) << "resume finds it";
}

// Four callers arrive at nearly the same time while a run lasts 100 ms. If three of them come
// during the first run, they share one further run, which gives 2; callers that come late can each
// cause their own, which gives at most 4.
TEST_F(StartupTest, FinishingWaitingWorkRunsOnceAtATimeAndOnceMoreWhenAsked) {
  std::atomic<int> inside{0}, most{0};
  services->finish_waiting_work = [&](core::store::StateStore&, const fs::path&)
      -> std::expected<std::vector<std::string>, AppError> {
    // `now` includes this run, so two overlapping runs would make it 2 and leave that in `most`,
    // even if the overlap is over when the test looks.
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(100ms);
    --inside;
    ++waiting_runs;
    return std::vector<std::string>{"Removing “a” is not finished: x"};
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { rt->block_on(finish_waiting_task(app)); });
  for (auto& t : callers) t.join();
  // A caller may return while the extra run is still to come, so up to 2 more seconds (100 times
  // 20 ms) are allowed for it.
  for (int i = 0; i < 100 && waiting_runs < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(most.load(), 1) << "never concurrently with itself";
  EXPECT_GE(waiting_runs.load(), 2) << "a call made meanwhile runs it once more";
  EXPECT_LE(waiting_runs.load(), 4);
  // The message belongs to no single vorle, hence the lookup with nullopt. Both runs give the same
  // text, so it does not matter which of them was shown last.
  EXPECT_EQ(problems::problem_for(app.state<problems::Problems>(), std::nullopt),
            problems::VorleProblem::failed("Removing “a” is not finished: x"));
}

// The same vorle is mounted twice, first with a bookmarks file that cannot be read and then with a
// readable one. The byte 0xff never occurs in valid UTF-8, so reading fails with the illegal byte
// sequence error that the expected message ends with.
TEST_F(StartupTest, ALaterSuccessfulMountClearsTheMountProblem) {
  auto row = owned_row(new_vorle_id());
  row.name = "Notes";
  row.root_path = dir.path() / "home/Brennoak/Notes";
  fs::create_directories(row.root_path);
  ASSERT_TRUE(store->add_owned_vorle(row));
  fs::path gtk = dir.path() / "home/.config/gtk-3.0/bookmarks";
  fs::create_directories(gtk.parent_path());
  std::ofstream(gtk) << "\xff";  // unreadable as text
  rt->block_on(mount_task(app, row.vorle_id));
  auto problem = problems::problem_for(app.state<problems::Problems>(), row.vorle_id);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->message, "The vorle could not be mounted: cannot read " + gtk.string() +
                                  ": " + std::make_error_code(std::errc::illegal_byte_sequence).message());
  // Truncating leaves an empty file, which is valid text. The temporary stream closes at the end
  // of the statement, so the change is on disk before the second mount reads it.
  std::ofstream(gtk, std::ios::trunc) << "";
  rt->block_on(mount_task(app, row.vorle_id));
  EXPECT_EQ(problems::problem_for(app.state<problems::Problems>(), row.vorle_id), std::nullopt);

  // A row that belongs to the other program is treated as if it were gone: the mount reports the
  // same words as for a missing vorle and does not touch its folder settings.
  auto cli = owned_row(new_vorle_id());
  cli.kind = core::store::OwningProgram::Cli;
  ASSERT_TRUE(store->add_owned_vorle(cli));
  rt->block_on(mount_task(app, cli.vorle_id));
  EXPECT_EQ(problems::problem_for(app.state<problems::Problems>(), cli.vorle_id),
            problems::VorleProblem::failed(std::string(kMountFailedPrefix) + state::kVorleGone));
}

// The recorded folder "Old" is never created, so the start has to look for the vorle's marker
// among its neighbours. Both candidates carry the same marker, and "A-received" sorts before
// "New", so taking the first match by name would pick the wrong one.
TEST_F(StartupTest, ReHomingFindsTheRenamedFolderButNeverAReceiveFolder) {
  auto row = owned_row(new_vorle_id());
  row.root_path = dir.path() / "home/Brennoak/Old";
  ASSERT_TRUE(store->add_owned_vorle(row));
  fs::path receiving_folder = dir.path() / "home/Brennoak/A-received";
  fs::path renamed = dir.path() / "home/Brennoak/New";
  for (auto& f : {receiving_folder, renamed}) {
    fs::create_directories(f);
    ASSERT_TRUE(core::write_drive_marker(f, row.vorle_id));
  }
  // This file alone sets the receive folder apart from the renamed one; its being there is enough,
  // as it has no content.
  std::ofstream(receiving_folder / ".brennoak-received") << "";
  auto lines = startup_work(*st, *services);
  ASSERT_TRUE(lines) << lines.error().chain_text();
  EXPECT_EQ(state::find_owned_vorle(*store, row.vorle_id)->root_path, renamed);
}

// What the start clears (link previews, copies cut short) is removed without entering a file
// system the user mounted inside.
TEST_F(StartupTest, TheStartsClearingNeverEntersAFileSystemMountedInside) {
  auto row = owned_row(new_vorle_id());
  row.name = "Notes";
  row.root_path = dir.path() / "home" / "Brennoak" / "Notes";
  fs::create_directories(row.root_path);
  ASSERT_TRUE(core::write_drive_marker(row.root_path, row.vorle_id));
  ASSERT_TRUE(store->add_owned_vorle(row));
  // One mount point lies in the data folder's previews and one in a cut-short copy inside the
  // vorle, so both kinds of clearing meet a foreign file system.
  const auto preview_mount = st->data_folder / "previews" / "a1" / "mnt";
  const auto copy_mount = row.root_path / ".brennoak-copying-0" / "mnt";
  for (const auto& m : {preview_mount, copy_mount}) fs::create_directories(m);
  // The answer is a string: empty for success, "skip" when mounting is refused, and otherwise the
  // reason for the failure. It is turned into a test result only after the call.
  auto answer = brennoak::testing::in_private_mount_namespace([&]() -> std::string {
    for (const auto& m : {preview_mount, copy_mount}) {
      if (::mount("none", m.c_str(), "tmpfs", 0, nullptr) != 0) return "skip";
      std::ofstream(m / "kept") << "kept";
    }
    // Lies beside the mount point, on the outer file system. It must go while "kept" inside the
    // mount stays, which shows that the clearing did run and was not merely skipped.
    std::ofstream(row.root_path / ".brennoak-copying-0" / "half") << "x";
    if (auto lines = startup_work(*st, *services); !lines) return lines.error().chain_text();
    if (auto r = clear_copies_at_start(*st); !r) return r.error().chain_text();
    for (const auto& m : {preview_mount, copy_mount}) {
      if (!fs::exists(m / "kept")) return "a mounted file system's file was lost: " + m.string();
    }
    if (fs::exists(row.root_path / ".brennoak-copying-0" / "half")) return "the copy's own file stayed";
    return "";
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "this machine does not allow a tmpfs in a private mount namespace";
  EXPECT_EQ(*answer, "");
}

// After a move of the keys to the protected keychain the start-up drops their old copies, once
// the new store holds them; where a store cannot be opened (on this system neither can) that is
// only logged and the start goes on.
TEST_F(StartupTest, TheStartDropsOldCopiesOfMovedKeys) {
  ASSERT_TRUE(core::open_device(*store, st->data_folder, *secrets,
                                {core::SecretBackend::Kind::Keychain, {}}));
  ASSERT_TRUE(store->move_to_protected_keychain(true));
  auto moved = std::make_shared<state::AppState>(
      st->data_folder, store, core::disk::new_disk_turns(core::disk::system_turn_clock()), true);
  {
    core::store::testing::LogCapture logs;
    auto lines = startup_work(*moved, *services);
    ASSERT_TRUE(lines) << lines.error().chain_text();
    EXPECT_EQ(logs.with_message("the old copies of the moved keys stay for now").size(), 1u);
    // The mark stays set after the failure, so a later start can try again.
    EXPECT_TRUE(*store->old_keys_left());
  }

  auto old_store = std::make_shared<core::MemorySecretStore>();
  auto new_store = std::make_shared<core::MemorySecretStore>();
  const std::array<std::uint8_t, 3> key{1, 2, 3};
  ASSERT_TRUE(old_store->set(core::SecretName::node_key(), key));
  ASSERT_TRUE(new_store->set(core::SecretName::node_key(), key));
  std::vector<core::SecretBackend::Kind> opened;
  // Notes each kind in the order it is opened, so the test can check both that nothing was opened
  // and which store came first.
  OpenSecretStore open = [&](const core::SecretBackend& backend)
      -> std::expected<std::shared_ptr<core::SecretStore>, core::SecretStoreError> {
    opened.push_back(backend.kind);
    if (backend.kind == core::SecretBackend::Kind::Keychain) return old_store;
    return new_store;
  };
  drop_old_key_copies(*st, open);
  EXPECT_TRUE(opened.empty()) << "a device that keeps its keys elsewhere is not looked at";
  drop_old_key_copies(*moved, open);
  // Both stores are needed: the key is dropped from the old one only once the new one is seen to
  // hold it. Afterwards the mark is cleared, so there is nothing left to do at the next start.
  EXPECT_EQ(opened, (std::vector{core::SecretBackend::Kind::Keychain,
                                 core::SecretBackend::Kind::ProtectedKeychain}));
  EXPECT_TRUE(old_store->names().empty());
  EXPECT_EQ(new_store->names().size(), 1u);
  EXPECT_FALSE(*store->old_keys_left());
}

}  // namespace
}  // namespace brennoak::app::sharing
