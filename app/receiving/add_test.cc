/*
 * Runs add_received against a state database in a temporary directory, with a key store in memory,
 * an idle driver instead of a download, and an app that records events and opened folders. The
 * fixture's helpers read the traces an add leaves (row, ticket entry, lock, runner task), and the
 * tests compare them after a success, a refusal and an undo. Other tests cover how a receive
 * folder is named and proposed, and the folder picker and file manager commands.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/receiving/commands.h"
#include "app/receiving/idle_driver_test.h"
#include "app/receiving/preview.h"
#include "app/state/state.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/download/files/files.h"
#include "core/lock_file/lock_file.h"
#include "core/received/received.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/runtime/select.h"
#include "platform/shell/recording.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::receiving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = std::expected<std::uint64_t, core::DownloadError>;

// Member order matters: they are made top down and destroyed bottom up. `dir` must come before the
// database opened inside it, and `rt` before the app that refers to it.
struct AddTest : ::testing::Test {
  brennoak::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  fs::path data = dir.path() / "data";
  std::shared_ptr<core::store::StateStore> store = *core::store::open_state_database(data);
  std::shared_ptr<Receivers> receivers = std::make_shared<Receivers>();
  std::shared_ptr<ReceivingParts> parts = std::make_shared<ReceivingParts>();
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  std::shared_ptr<core::MemorySecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  core::Ticket ticket;
  std::string link;
  fs::path folder = dir.path() / "Downloads" / "Holidays";

  AddTest() {
    app.states().manage(std::make_shared<state::AppState>(
        data, store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false));
    app.states().manage(receivers);
    app.states().manage(parts);
    app.states().manage(services);
    // Hands out the same store at each call, so a test can put an entry in before an add and read
    // what the add or its undo left.
    services->open_keys = [this](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, AppError> { return secrets; };
    parts->make_driver = [](shell::App&, const RunnerInputs&) { return std::make_shared<testing::IdleDriver>(); };
    // Keeps the wait for a stopping runner short.
    parts->stop_grace = 100ms;
    ticket.vorle_id = core::store::testing::new_vorle_id();
    ticket.node_id = core::store::testing::node_of(4);
    ticket.seq = 3;
    ticket.vorle_key.fill(9);
    // The canonical text of the ticket; tests compare the stored entry with it.
    link = core::encode_ticket(ticket).value();
  }
  // Runners are stopped while the members they use still exist; the destructor's body runs before
  // the members go.
  ~AddTest() override { rt->block_on(stop_all_receivers(*receivers, 5s)); }

  Answer add(const std::string& text, const fs::path& where, const std::string& name,
             std::vector<std::string> left_out = {}) {
    return rt->block_on(add_received(app, text, where.string(), name, std::move(left_out)));
  }
  std::optional<std::string> saved_ticket_text() {
    // Empty both when there is no entry and when the key store fails.
    auto got = secrets->get(core::SecretName::vorle_ticket(ticket.vorle_id));
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->begin(), (*got)->end());
  }
  std::optional<core::store::JoinedVorle> row() { return store->joined_vorle(ticket.vorle_id).value(); }
  bool lock_held() {
    // Held means the try itself worked but brought no lock. If it does bring one, that lock is
    // released again on return.
    auto again = core::try_lock_file(core::download_lock_path(data, ticket.vorle_id));
    return again && !*again;
  }
  bool has_task() {
    // An entry without a task, as a stopped receiver has, counts as no task. The map is read under
    // its mutex because runners work on other threads.
    std::lock_guard l(receivers->runners_mu);
    auto it = receivers->runners.find(ticket.vorle_id);
    return it != receivers->runners.end() && it->second.task;
  }
  // Every insert of a left-out name fails, as a broken database would.
  void break_left_out() {
    // A second connection to the same file puts the trigger into the schema, where the store's own
    // inserts meet it. Adds that leave nothing out do not get that far, as add_received skips
    // storing an empty choice.
    core::store::testing::RawDb raw(data / "state.sqlite");
    raw.exec("CREATE TRIGGER no_left_out BEFORE INSERT ON joined_left_out BEGIN SELECT RAISE(ABORT, 'disk I/O'); END;");
  }
  // A row of the companion program's, receiving into `at`.
  void companion_receives(const fs::path& at) {
    // Only the folder and the owning program differ from the stock row, which is what the takeover
    // tests look at.
    auto r = core::store::testing::joined_row(ticket.vorle_id);
    r.output_dir = at;
    r.kind = core::store::OwningProgram::Cli;
    ASSERT_TRUE(store->add_joined_vorle(r));
  }
};

TEST_F(AddTest, AnAddLeavesTheMarkTheCanonicalTicketTheAppRowAndTheHeldLock) {
  // The white space around the link must be trimmed before parsing and must not turn up in the
  // stored ticket.
  auto answer = add("  \n" + link + "\t ", folder, "Holidays", {"Photos/2024"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::ordered_json(ticket.vorle_id.to_hex()));
  EXPECT_TRUE(core::download::has_received_mark(folder, ticket.vorle_id.bytes));
  EXPECT_EQ(saved_ticket_text(), link);
  auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, core::store::OwningProgram::App);
  EXPECT_EQ(r->output_dir, folder);
  EXPECT_EQ(r->name, "Holidays");
  EXPECT_EQ(store->left_out_names(ticket.vorle_id).value(), std::vector<std::string>{"Photos/2024"});
  // add_received has returned by now, so the lock is held by the runner entry it was moved into.
  EXPECT_TRUE(lock_held());
  EXPECT_TRUE(has_task());

  // A second add while the first one's runner runs changes nothing.
  auto second = add(link, dir.path() / "elsewhere", "Other");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBeingAdded);
  // The second add ends at the check for a running vorle, ahead of the step that makes folders.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_EQ(row()->output_dir, folder);
}

TEST_F(AddTest, RefusedAddsMakeNothing) {
  struct Case {
    std::string what;
    std::string text;
    fs::path where;
    std::vector<std::string> left_out;
    std::string answer;
  };
  // All of these fail in the first step of add_received, before the lock, the folder, the ticket
  // entry or the row. The names left out break the rule by depth, by a parent step and by a
  // backslash.
  const std::vector<Case> cases = {
      {"no ticket", "https://brennoak.app/s/#nothing", folder, {}, kNotALink},
      {"relative folder", link, "Downloads/Holidays", {}, "Downloads/Holidays is not a full path."},
      {"three names left out", link, folder, {"a/b/c"}, kChoiceNotSaved},
      {"two dots left out", link, folder, {"a/.."}, kChoiceNotSaved},
      {"backslash left out", link, folder, {"a\\b"}, kChoiceNotSaved},
  };
  // The cases share one vorle and one folder, so a trace left by one would also fail those after
  // it.
  for (const auto& c : cases) {
    auto answer = add(c.text, c.where, "Holidays", c.left_out);
    ASSERT_FALSE(answer) << c.what;
    // add_received passes the folder words without a full stop; receiving_error_words adds it.
    EXPECT_EQ(answer.error(), c.answer) << c.what;
    EXPECT_FALSE(fs::exists(folder)) << c.what;
    EXPECT_FALSE(row()) << c.what;
    EXPECT_FALSE(saved_ticket_text()) << c.what;
    EXPECT_FALSE(lock_held()) << c.what;
  }

  // A lock another holder keeps past the second try: no folder is made.
  {
    // Held until the end of this block. It must be free again afterwards, or the next add would
    // have a second reason to fail.
    auto held = core::try_lock_file(core::download_lock_path(data, ticket.vorle_id)).value();
    ASSERT_TRUE(held);
    auto answer = add(link, folder, "Holidays");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kLockHeldForAdd);
    EXPECT_FALSE(fs::exists(folder));
  }
  // One of this device's own vorles is refused before any lock or folder.
  ASSERT_TRUE(store->add_owned_vorle(core::store::testing::owned_row(ticket.vorle_id)));
  auto own = add(link, folder, "Holidays");
  ASSERT_FALSE(own);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(row());
}

TEST_F(AddTest, ANameBreakingTheRuleIsNotRecordedAndTheAddGoesOn) {
  // 61 letters break the name rule, so the naming step is skipped and the row keeps no name.
  auto answer = add(link, folder, std::string(61, 'n'));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(row()->name, std::nullopt);
}

TEST_F(AddTest, TheCompanionProgramsVorleIsTakenOverIntoTheChosenFolder) {
  // A different folder from the one added below, so the check on output_dir proves that the row
  // was rewritten.
  companion_receives(dir.path() / "cli-folder");
  auto answer = add(link, folder, "Holidays");
  ASSERT_TRUE(answer) << answer.error();
  auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, core::store::OwningProgram::App);
  EXPECT_EQ(r->output_dir, folder);
}

TEST_F(AddTest, AVorleStillBeingForgottenIsNotAddedAndTheAddUndoesItself) {
  companion_receives(dir.path() / "cli-folder");
  // With this mark on the row load_joined answers BeingForgotten, after the folder, the mark and
  // the ticket entry have been made. The undo therefore has something to take back.
  ASSERT_TRUE(store->update_joined(ticket.vorle_id, core::store::JoinedChange{core::store::JoinedChange::Forgetting{}}));
  auto answer = add(link, folder, "Holidays");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kStillForgotten);
  EXPECT_FALSE(fs::exists(folder));  // made by this add, empty again
  // Downloads was made on the way by the same add, but the undo removes just the last folder of
  // the path.
  EXPECT_TRUE(fs::exists(folder.parent_path()));
  // There was no entry before, so the undo deletes the new one.
  EXPECT_FALSE(saved_ticket_text());
  EXPECT_FALSE(lock_held());
  bool entry = false;
  {
    std::lock_guard l(receivers->runners_mu);
    entry = receivers->runners.contains(ticket.vorle_id);
  }
  EXPECT_FALSE(entry);
}

// What not to get cannot be stored: a vorle this add made is forgotten again, but a folder the
// user chose that was there before stays, and so does an earlier ticket entry.
TEST_F(AddTest, AFailedChoiceUndoesOnlyWhatThisAddMade) {
  // The folder is there before the add, so made_folder is false and the undo may not remove it.
  fs::create_directories(folder);
  const std::string earlier = "an earlier entry";
  ASSERT_TRUE(secrets->set(core::SecretName::vorle_ticket(ticket.vorle_id),
                           std::span(reinterpret_cast<const std::uint8_t*>(earlier.data()), earlier.size())));
  break_left_out();
  // The choice must not be empty, or nothing would be inserted and the trigger would not fire.
  auto answer = add(link, folder, "Holidays", {"Photos"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kChoiceNotSaved);
  EXPECT_TRUE(fs::is_directory(folder));
  // The mark goes even though the folder stays, since the mark was this add's.
  EXPECT_FALSE(core::download::has_received_mark(folder, ticket.vorle_id.bytes));
  EXPECT_FALSE(row());
  // The add had replaced this entry with its own ticket. The text is no valid ticket, which shows
  // that raw bytes are put back.
  EXPECT_EQ(saved_ticket_text(), earlier);
  EXPECT_FALSE(lock_held());
}

// The companion's row that the add took over is never forgotten by the undo: it stays, stopped,
// with words that say what to do.
TEST_F(AddTest, AFailedChoiceNeverForgetsARowTakenOverFromTheCompanion) {
  companion_receives(dir.path() / "cli-folder");
  break_left_out();
  auto answer = add(link, folder, "Holidays", {"Photos"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kChoiceHalfUndone);
  auto r = row();
  ASSERT_TRUE(r);
  // The status comes from the stopped entry the undo inserts once it finds the row still there.
  auto status = receiver_status(*receivers, ticket.vorle_id);
  EXPECT_EQ(status.state, "stopped");
  EXPECT_EQ(status.message, kChoiceHalfUndone);
  EXPECT_FALSE(has_task());
  // The lock is let go although the row stays, so a later attempt can take it.
  EXPECT_FALSE(lock_held());
  bool told = false;
  for (const auto& e : app.events()) told = told || e.event == "received-changed";
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace brennoak::app::receiving

namespace brennoak::app::receiving {
namespace {

TEST(ReceiveFolderNameTest, TheVorlesNameMadeSavableAndNumberedWhenTaken) {
  brennoak::testing::TempDir dir;
  const auto parent = dir.path();
  struct Case {
    std::string vorle;
    std::vector<std::string> there;
    std::string folder;
  };
  // A number goes before the extension, as in "Holiday (2).2024", but a leading dot starts no
  // extension, so ".config" gets it at the end. A name with nothing usable left becomes "Vorle",
  // and slashes of both kinds become underscores.
  const std::vector<Case> cases = {
      {"Holidays", {}, "Holidays"},
      {"Holidays", {"Holidays"}, "Holidays (2)"},
      {"Holidays", {"Holidays", "Holidays (2)"}, "Holidays (3)"},
      {"Holiday.2024", {"Holiday.2024"}, "Holiday (2).2024"},
      {".config", {".config"}, ".config (2)"},
      {"", {}, "Vorle"},
      {". . .", {}, "Vorle"},
      {"a/b\\c", {}, "a_b_c"},
      {"  Ferien  ", {}, "Ferien"},
  };
  // The parent is made anew for each case, so names taken in one do not count in the next.
  for (const auto& c : cases) {
    fs::remove_all(parent / "in");
    fs::create_directories(parent / "in");
    for (const auto& t : c.there) fs::create_directories(parent / "in" / t);
    EXPECT_EQ(receive_folder_name(parent / "in", c.vorle), c.folder) << c.vorle;
  }
  // A link to nothing still takes the name: no receive folder is made through a link.
  fs::remove_all(parent / "in");
  fs::create_directories(parent / "in");
  // The link's target does not exist, so a check that followed links would call the name free.
  fs::create_symlink(parent / "nowhere", parent / "in" / "Holidays");
  EXPECT_EQ(receive_folder_name(parent / "in", "Holidays"), "Holidays (2)");
}

// The preview's receive folder: a new one beside a taken name (nothing made), or the one
// received into before, where the earlier receive's records count, found by any spelling.
TEST(ProposeReceiveFolderTest, ANewFolderBesideTheTakenNameOrTheEarlierOneWithItsRecords) {
  brennoak::testing::TempDir dir;
  auto store = *core::store::open_state_database(dir.path() / "data");
  // Two files of 10 and 5 bytes, so a receive into an empty folder has 15 bytes to write.
  const core::Manifest listing{"Holiday", false, {{"a", 10, 0, {}}, {"b", 5, 0, {}}}};
  const core::VorleId id = core::store::testing::new_vorle_id();
  const auto parent = dir.path() / "Downloads";
  fs::create_directories(parent / "Holiday");

  auto fresh = propose_receive_folder(parent, std::nullopt, false, listing, nullptr, *store, id);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->folder, parent / "Holiday (2)");
  EXPECT_EQ(fresh->to_write, 15u);
  EXPECT_FALSE(fresh->existed);
  EXPECT_FALSE(fresh->needs);
  EXPECT_FALSE(fs::exists(parent / "Holiday (2)"));

  // "a" was received here before and is unchanged: only "b" is left to write.
  std::ofstream(parent / "Holiday" / "a") << "0123456789";
  struct stat st {};
  // The stream that wrote the file was a temporary and is closed by now, so size and times are
  // final when the stamp is taken.
  ASSERT_EQ(::stat((parent / "Holiday" / "a").c_str(), &st), 0);
  const auto stamp = core::download::file_stamp(st);
  core::store::JoinedVorle joined = core::store::testing::joined_row(id);
  // "x" must exist for "x/../Holiday" to lead to the folder on disk. The row is stored with that
  // spelling and the folder asked for by the plain one.
  fs::create_directories(parent / "x");
  joined.output_dir = parent / "x" / ".." / "Holiday";
  ASSERT_TRUE(store->add_joined_vorle(joined));
  // The record carries the file's present stamp, which is how "a" counts as received and
  // unchanged.
  ASSERT_TRUE(store->put_downloaded_file(
      id, core::store::DownloadedFile{"a", "a", stamp.size, stamp.mtime_ns, stamp.ctime_ns, {}}));
  for (bool parent_given : {false, true}) {
    auto again = propose_receive_folder(parent, parent / "Holiday", parent_given, listing, nullptr, *store, id);
    ASSERT_TRUE(again) << again.error().message();
    if (parent_given) {  // a parent chosen anew: a new folder there
      EXPECT_EQ(again->folder, parent / "Holiday (2)");
      continue;
    }
    EXPECT_EQ(again->folder, parent / "Holiday");
    EXPECT_TRUE(again->existed);
    // 15 bytes in the listing less the 10 of "a" leaves 5.
    EXPECT_EQ(again->to_write, 5u);
    ASSERT_EQ(again->states.size(), 2u);
    EXPECT_EQ(again->states[0].kind, core::download::PlaceState::InPlace);
    EXPECT_EQ(again->states[1].kind, core::download::PlaceState::Free);
    EXPECT_TRUE(again->needs);
  }

  // A plain file where the earlier folder should be is an error; no numbered name is proposed
  // instead.
  std::ofstream(parent / "file") << "x";
  auto file = propose_receive_folder(parent, parent / "file", false, listing, nullptr, *store, id);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "I/O error on " + (parent / "file").string() + ": Not a directory");
}

TEST_F(AddTest, TheFolderPickerAndTheFileManager) {
  app.push_chooser_answer({dir.path() / "picked"});
  EXPECT_EQ(rt->block_on(choose_folder(app)).value(), nlohmann::ordered_json((dir.path() / "picked").string()));
  // Nothing picked is a success with null, not a failure.
  app.push_chooser_answer({});
  EXPECT_EQ(rt->block_on(choose_folder(app)).value(), nlohmann::ordered_json(nullptr));

  const auto hex = ticket.vorle_id.to_hex();
  EXPECT_EQ(rt->block_on(open_received_folder(app, "zz")).error(), "not a vorle id");
  // The id is well formed here, but no row exists until the add below.
  EXPECT_EQ(rt->block_on(open_received_folder(app, hex)).error(), "This vorle is not received here any more.");
  ASSERT_TRUE(add(link, folder, "Holidays"));
  EXPECT_EQ(rt->block_on(open_received_folder(app, hex)).value(), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(app.opened(), std::vector<std::string>{folder.string()});
  // Stopping the receivers leaves the row in place, so the last call gets past the row check and
  // fails on the missing folder.
  rt->block_on(stop_all_receivers(*receivers, 5s));
  fs::remove_all(folder);
  EXPECT_EQ(rt->block_on(open_received_folder(app, hex)).error(),
            "This folder is not there any more (deleted or moved, or its disk is unplugged).");
}

}  // namespace
}  // namespace brennoak::app::receiving
