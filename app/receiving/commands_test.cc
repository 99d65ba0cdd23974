/*
 * Runs the page commands of receiving against a state database in a temporary folder and checks
 * their answers, the rows, keys and files they leave, the events they emit and the reports they
 * send. The fixture saves one joined vorle with its link, reader key, mark and one received file,
 * then registers shared state objects with a recording app. Tests keep those same objects, so they
 * can swap a service or alter a row before a command and look at the result after it. A saved
 * vorle is not yet a held one: tests that need a runner call running() or insert_runner first.
 */
#include "app/receiving/commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/problems/problems.h"
#include "app/receiving/idle_driver_test.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "app/words/words.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/download/files/files.h"
#include "core/received/received.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/runtime/select.h"
#include "platform/shell/recording.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::receiving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = std::expected<std::uint64_t, core::DownloadError>;

// Member order matters, since later initialisers use earlier ones: app needs the runtime, store
// needs data, and hex is made from row. Destruction goes the other way, so the runtime outlives
// the app built on it.
struct ReceivingCommandsTest : ::testing::Test {
  brennoak::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  fs::path data = dir.path() / "data";
  std::shared_ptr<core::store::StateStore> store = *core::store::open_state_database(data);
  std::shared_ptr<Receivers> receivers = std::make_shared<Receivers>();
  std::shared_ptr<ReceivingParts> parts = std::make_shared<ReceivingParts>();
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  std::shared_ptr<core::MemorySecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  std::mutex mu;
  std::vector<core::ReportState> told;
  core::store::JoinedVorle row = core::store::testing::joined_row(core::store::testing::new_vorle_id());
  std::string hex = windows::vorle_id_hex(row.vorle_id);

  ReceivingCommandsTest() {
    // The commands look their state up here by type. The fixture keeps its own pointers to the
    // same objects, which is why assigning services->open_keys later in a test still reaches the
    // commands.
    app.states().manage(std::make_shared<state::AppState>(
        data, store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false));
    app.states().manage(receivers);
    app.states().manage(parts);
    app.states().manage(services);
    app.states().manage(std::make_shared<problems::Problems>());
    // Every open answers the one in-memory store, so what a command deletes is gone from the store
    // the test looks at.
    services->open_keys = [this](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, AppError> { return secrets; };
    parts->make_driver = [](shell::App&, const RunnerInputs&) { return std::make_shared<testing::IdleDriver>(); };
    parts->stop_grace = 100ms;  // the idle download never ends by itself
    // Stands in for sending: it records the state and drops the link, key and seq. It runs as a
    // task of the runtime while the test thread may be reading told, so mu guards the vector. As a
    // coroutine lambda it reaches this through its closure, which parts keeps alive; the closure
    // must not be replaced while a report is under way.
    parts->send_one_report = [this](const core::Ticket&, const core::SigningKey&, std::uint64_t,
                                    core::ReportState s) -> runtime::Task<std::expected<void, std::string>> {
      std::lock_guard l(mu);
      told.push_back(s);
      co_return std::expected<void, std::string>{};
    };
    row.output_dir = dir.path() / "out";
    fs::create_directories(row.output_dir);
    EXPECT_TRUE(store->add_joined_vorle(row));
    EXPECT_TRUE(core::download::write_received_mark(row.output_dir, row.vorle_id.bytes));
    // Only the vorle id and the node are filled in. The link is saved as its encoded text, the
    // form saved_ticket reads back.
    core::Ticket t;
    t.vorle_id = row.vorle_id;
    t.node_id = core::store::testing::node_of(4);
    auto text = core::encode_ticket(t).value();
    EXPECT_TRUE(secrets->set(core::SecretName::vorle_ticket(row.vorle_id),
                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    // Together with the link this makes two entries in secrets, the 2 that tests expect after a
    // forget that changed nothing.
    EXPECT_TRUE(core::received::load_or_make_reader_key(*secrets, row.vorle_id));
    // Plays a file already received, which a forget has to leave in place.
    std::ofstream(row.output_dir / "got.txt") << "kept";
  }
  // The idle drivers do not end by themselves, so runners are stopped here, while the members they
  // use still exist: a destructor's body runs before its members are destroyed.
  ~ReceivingCommandsTest() override { rt->block_on(stop_all_receivers(*receivers, 5s)); }
  // Blocks the test thread until the command has answered. Don't call it while holding mu: a
  // forget's report is recorded before the forget answers, and the recording needs that mutex.
  template <class T>
  T run(runtime::Task<T> t) { return rt->block_on(std::move(t)); }
  ReceiverStatus status() { return receiver_status(*receivers, row.vorle_id); }
  // Counts from the start of the test, not since the last call; each matching event adds true,
  // which is 1.
  std::size_t changed() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "received-changed";
    return n;
  }
  // Waits for work that goes on after a command has answered: up to 2000 sleeps of 2 ms, about 4
  // s, then one last look whose result is returned. The predicate takes whatever lock it needs
  // itself.
  template <class P>
  bool eventually(P pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(2ms);
    return pred();
  }
  // The vorle held and running, as after start-up.
  void running() {
    // Makes the vorle held, with no status of its own yet; the start below then gives it a runner
    // from the saved link.
    insert_runner(*receivers, row.vorle_id, std::nullopt);
    auto t = saved_ticket(*secrets, row.vorle_id).value();
    run(start_receivers(app, row.vorle_id, t, row.output_dir, false));
    // A fatal assertion needs a function returning void and leaves only this helper, so a test
    // calling running() goes on after a failure here.
    ASSERT_EQ(status().state, "starting");
  }
};

// Dropping one digit leaves the id one character short. It is refused before anything is emitted,
// unlike a well-formed id that is not held, for which pause still emits one event.
TEST_F(ReceivingCommandsTest, BadIdsAnswerNotAVorleIdAndEmitNothing) {
  std::string short_id = hex.substr(1);
  EXPECT_EQ(run(pause_received(app, short_id)).error(), "not a vorle id");
  EXPECT_EQ(run(resume_received(app, short_id)).error(), "not a vorle id");
  EXPECT_EQ(run(forget_received_vorle(app, short_id)).error(), "not a vorle id");
  EXPECT_EQ(run(choose_what_to_get(app, short_id, {})).error(), "not a vorle id");
  EXPECT_EQ(run(received_contents(app, short_id, std::nullopt)).error(), "not a vorle id");
  EXPECT_EQ(changed(), 0u);
}

// The pause is checked in three places: the live status, the saved row, and the download lock,
// which a second taker still cannot get while the vorle is paused.
TEST_F(ReceivingCommandsTest, PauseStaysPausedAndTellsTheOwnerResumeStartsAgain) {
  running();
  EXPECT_TRUE(run(pause_received(app, hex)));
  EXPECT_EQ(status(), ReceiverStatus{"paused"});
  EXPECT_TRUE(store->joined_vorle(row.vorle_id).value()->paused);
  EXPECT_FALSE(core::try_lock_file(core::download_lock_path(data, row.vorle_id)).value()) << "lock kept";
  EXPECT_TRUE(run(pause_received(app, hex)));  // again: paused again, told again
  // Pause answers without waiting for its report, so both reports are waited for rather than read
  // at once.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return told.size() == 2;
  }));
  EXPECT_EQ(told[0], core::ReportState::paused());
  EXPECT_TRUE(run(resume_received(app, hex)));
  EXPECT_EQ(status().state, "starting");
  EXPECT_FALSE(store->joined_vorle(row.vorle_id).value()->paused);
}

// The row is in the database, but no runner entry was inserted, and that entry is what pause and
// resume go by. Their two refusals differ only in the first letter's case.
TEST_F(ReceivingCommandsTest, PausingOrResumingWhatIsNotHeld) {
  EXPECT_EQ(run(pause_received(app, hex)).error(), kNotReceived);
  EXPECT_EQ(changed(), 1u) << "pause emits all the same";
  EXPECT_EQ(run(resume_received(app, hex)).error(), kNotReceivedLower);
}

// The paused state is set by hand, with no runner started. A failed resume must leave "paused" as
// it was, not turn it into "stopped" or "starting".
TEST_F(ReceivingCommandsTest, ResumingWithoutASavedLinkLeavesItPaused) {
  insert_runner(*receivers, row.vorle_id, std::nullopt);
  mark_receiver_paused(*receivers, row.vorle_id);
  ASSERT_TRUE(secrets->delete_entry(core::SecretName::vorle_ticket(row.vorle_id)));
  EXPECT_EQ(run(resume_received(app, hex)).error(),
            "Its sharing link is no longer saved on this computer; forget it and add it again.");
  EXPECT_EQ(status().state, "paused");
}

TEST_F(ReceivingCommandsTest, ForgetRemovesRowsKeysWorkingFolderAndMarkButKeepsTheFiles) {
  running();
  // A folder inside the working folder makes the forget remove a tree, not just an empty
  // directory.
  fs::create_directories(core::received::joined_dir(data, row.vorle_id) / "b1");
  EXPECT_TRUE(run(forget_received_vorle(app, hex)));
  EXPECT_EQ(store->joined_vorle(row.vorle_id).value(), std::nullopt);
  // A forget marks the row as forgetting before deleting it; an empty list shows that no half-done
  // forget is left behind.
  EXPECT_TRUE(store->list_forgetting_vorles().value().empty());
  EXPECT_TRUE(secrets->names().empty());
  EXPECT_FALSE(fs::exists(core::received::joined_dir(data, row.vorle_id)));
  EXPECT_FALSE(fs::exists(row.output_dir / ".brennoak-received"));
  EXPECT_TRUE(fs::exists(row.output_dir / "got.txt"));
  EXPECT_TRUE(receivers->runners.empty());
  EXPECT_EQ(status(), ReceiverStatus{});
  std::lock_guard l(mu);
  // No waiting here, unlike after a pause: the report has been recorded by the time forget
  // answers.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], core::ReportState::forgotten());
}

// Another program getting the vorle holds its download lock: the forget tries once more, then
// leaves the vorle as it was and says why.
TEST_F(ReceivingCommandsTest, AForgetWhileAnotherProgramHoldsTheDownloadLockChangesNothing) {
  brennoak::testing::LockHolder other(core::download_lock_path(data, row.vorle_id));
  auto began = std::chrono::steady_clock::now();
  auto r = run(forget_received_vorle(app, hex));
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms) << "tried again after 50 ms";
  EXPECT_EQ(r.error(), kOtherProgramWords);
  EXPECT_TRUE(store->joined_vorle(row.vorle_id).value());
  EXPECT_EQ(secrets->names().size(), 2u);
  EXPECT_TRUE(fs::exists(row.output_dir / ".brennoak-received"));
  EXPECT_EQ(status().state, "stopped");
}

TEST_F(ReceivingCommandsTest, TheCompanionProgramsVorleIsNotForgotten) {
  // Hands the row to the other owning program. The forget then answers as if the vorle were
  // unknown and leaves row, keys and mark alone.
  ASSERT_TRUE(store->update_joined(row.vorle_id, core::store::JoinedChange{core::store::JoinedChange::Kind{
                                                     core::store::OwningProgram::Cli}}));
  EXPECT_EQ(run(forget_received_vorle(app, hex)).error(), kNotReceived);
  EXPECT_TRUE(store->joined_vorle(row.vorle_id).value());
  EXPECT_EQ(secrets->names().size(), 2u);
  EXPECT_TRUE(fs::exists(row.output_dir / ".brennoak-received"));
  EXPECT_TRUE(told.empty());
  // Nor is it listed.
  EXPECT_EQ(run(received(app)).value(), nlohmann::json::array());
}

// What a report outside a runner is made from: the key, the link and the last completed seq,
// nothing without a reader key, and the failures of each read as the step's own error.
TEST_F(ReceivingCommandsTest, APauseOrForgetReportIsPreparedFromTheKeyTheLinkAndTheLastCompletedVersion) {
  const auto key = core::received::read_reader_key(*secrets, row.vorle_id).value().value();
  const auto ticket = saved_ticket(*secrets, row.vorle_id).value();
  // Reads services->open_keys anew on each call, so the last case below can replace it and have
  // the change seen.
  auto prepare = [&] { return prepare_owner_report(services->open_keys, *store, data, row.vorle_id); };

  // The answer has two layers: an error when a step failed, and an empty optional when there is no
  // reader key and so nothing to send.
  auto first = prepare();
  ASSERT_TRUE(first) << receiving_error_words(first.error());
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->reader_key.public_key(), key.public_key());
  EXPECT_EQ(core::encode_ticket((*first)->ticket), core::encode_ticket(ticket));
  EXPECT_EQ((*first)->seq, 0u) << "no completed version";

  // Completing version 7 moves the reported seq from 0 to 7. The record floor is raised with the
  // same seq and hash first.
  ASSERT_TRUE(store->raise_record_floor(core::ManifestRecord{row.vorle_id, 7, core::store::testing::hash_of(7)}));
  ASSERT_TRUE(store->complete_download(row.vorle_id, core::store::VersionRef{7, core::store::testing::hash_of(7)}));
  EXPECT_EQ(prepare().value().value().seq, 7u);

  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> words;  // none: answered, with no reader key
  };
  // The cases build on one another, because no change is undone. "no reader key" shows that the
  // key is read before the link only because the case before it already deleted the link; moved to
  // the front, it would make the link cases answer without an error.
  const Case cases[] = {
      {"the saved link is damaged",
       [&] {
         const std::string junk = "not a link";
         ASSERT_TRUE(secrets->set(core::SecretName::vorle_ticket(row.vorle_id),
                                  std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
       },
       "Its saved sharing link is damaged; forget it and add it again."},
      {"the saved link is gone",
       [&] { ASSERT_TRUE(secrets->delete_entry(core::SecretName::vorle_ticket(row.vorle_id))); },
       "Its sharing link is no longer saved on this computer; forget it and add it again."},
      // The key is read first: without one the missing link does not matter.
      {"no reader key",
       [&] { ASSERT_TRUE(secrets->delete_entry(core::SecretName::reader_key(row.vorle_id))); }, std::nullopt},
      {"the keys cannot be opened",
       [&] {
         services->open_keys = [](core::store::StateStore&, const fs::path&)
             -> std::expected<std::shared_ptr<core::SecretStore>, AppError> {
           return std::unexpected(AppError::from(core::SecretStoreError::unavailable("Secret Service", "locked")));
         };
       },
       std::string(words::kKeyStoreWords)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto r = prepare();
    if (c.words) {
      ASSERT_FALSE(r);
      EXPECT_EQ(receiving_error_words(r.error()), *c.words);
    } else {
      ASSERT_TRUE(r) << receiving_error_words(r.error());
      EXPECT_FALSE(*r);
    }
  }
}

// A row gone meanwhile reports seq 0; no reader key sends nothing at all.
TEST_F(ReceivingCommandsTest, AReportOfAVorleWithoutAReaderKeyIsNeverSent) {
  // Deletes the row in the two steps a forget uses, mark then remove, while the link and reader
  // key stay saved. That is why a report can still be prepared, with seq 0.
  ASSERT_TRUE(store->update_joined(row.vorle_id, core::store::JoinedChange{core::store::JoinedChange::Forgetting{}}));
  ASSERT_TRUE(store->forget_joined(row.vorle_id));
  EXPECT_EQ(prepare_owner_report(services->open_keys, *store, data, row.vorle_id).value().value().seq, 0u);
  ASSERT_TRUE(secrets->delete_entry(core::SecretName::reader_key(row.vorle_id)));
  rt->block_on(send_owner_report(app, row.vorle_id, core::ReportState::paused()));
  std::lock_guard l(mu);
  EXPECT_TRUE(told.empty());
}

// No runner was inserted beforehand, so the entry found at the end was put there by the failed
// forget itself. The page gets the bare key-store sentence, while the status puts "Forgetting it
// did not finish." in front of it.
TEST_F(ReceivingCommandsTest, AForgetThatCannotOpenTheKeysStaysListedAsStopped) {
  services->open_keys = [](core::store::StateStore&, const fs::path&)
      -> std::expected<std::shared_ptr<core::SecretStore>, AppError> {
    return std::unexpected(AppError::from(core::SecretStoreError::unavailable("Secret Service", "locked")));
  };
  auto r = run(forget_received_vorle(app, hex));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), words::kKeyStoreWords);
  EXPECT_EQ(status().state, "stopped");
  EXPECT_EQ(status().message, "Forgetting it did not finish. " + std::string(words::kKeyStoreWords));
  EXPECT_TRUE(receivers->runners.contains(row.vorle_id));
}

TEST_F(ReceivingCommandsTest, TheReceiversName) {
  ASSERT_TRUE(store->create_device(core::store::DeviceRow{std::nullopt, {core::SecretBackend::Kind::SecretService, {}}, 1}));
  EXPECT_EQ(run(receiver_name(app)).value(), (nlohmann::ordered_json{{"kind", "linux"}, {"name", nullptr}}));
  auto first = run(set_receiver_name(app, "  Ana  "));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(run(receiver_name(app)).value()["name"], "Ana");
  // 40 characters pass and 41 do not. The zero-width space in the next name is refused as
  // invisible, and after both refusals the 40-character name is still stored.
  EXPECT_TRUE(run(set_receiver_name(app, std::string(40, 'x'))));
  EXPECT_EQ(run(set_receiver_name(app, std::string(41, 'x'))).error(), kNameRule);
  EXPECT_EQ(run(set_receiver_name(app, "a\u200bb")).error(), kNameRule);
  EXPECT_EQ(run(receiver_name(app)).value()["name"], std::string(40, 'x'));
  // Only spaces trims to nothing, which clears the name back to null.
  EXPECT_TRUE(run(set_receiver_name(app, "   ")));
  EXPECT_EQ(run(receiver_name(app)).value()["name"], nullptr);
}

TEST_F(ReceivingCommandsTest, ContentsAreSizeThenNameWithTicksAndStaying) {
  auto m = std::make_shared<core::Manifest>();
  m->name = "V";
  // Photos adds up to 50 + 50 = 100 and comes first; the two 10-byte files tie and go by name,
  // B.txt before b.txt; the 0-byte file follows.
  m->entries = {{"Photos/2020/a.jpg", 50, 1, {}}, {"Photos/2021/b.jpg", 50, 1, {}},
                {"b.txt", 10, 1, {}}, {"B.txt", 10, 1, {}}, {"empty", 0, 1, {}}};
  receivers->listings[row.vorle_id] = m;
  // "gone" is left out but not in the listing, so it comes last with on_vorle false. Photos ticks
  // "part" because 2020 is left out and 2021 is not.
  ASSERT_TRUE(store->set_left_out(row.vorle_id, {"Photos/2020", "gone"}));
  ASSERT_TRUE(store->put_downloaded_file(row.vorle_id, core::store::DownloadedFile{"Photos/2020/a.jpg", "Photos/2020/a.jpg"}));
  auto top = run(received_contents(app, hex, std::nullopt)).value();
  std::vector<std::string> names, ticks;
  for (auto& e : top["entries"]) {
    names.push_back(e["name"]);
    ticks.push_back(e["tick"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Photos", "B.txt", "b.txt", "empty", "gone"}));
  EXPECT_EQ(ticks, (std::vector<std::string>{"part", "on", "on", "on", "off"}));
  EXPECT_EQ(top["entries"][0]["here"], true);
  EXPECT_EQ(top["entries"][4]["on_vorle"], false);
  EXPECT_EQ(top["known"], true);
  EXPECT_EQ(top["left_out"], (nlohmann::ordered_json{"Photos/2020", "gone"}));
  // Staying names what is left out yet already downloaded: Photos/2020 holds a.jpg, "gone" holds
  // nothing. The extra pair of braces makes this an array of one object rather than the object
  // itself.
  EXPECT_EQ(top["staying"], (nlohmann::ordered_json{{{"name", "Photos/2020"}, {"shown", "2020"}}}));
  auto inside = run(received_contents(app, hex, std::string("Photos"))).value();
  ASSERT_EQ(inside["entries"].size(), 2u);
  EXPECT_EQ(inside["entries"][0]["name"], "Photos/2020");
  EXPECT_EQ(inside["entries"][0]["tick"], "off");

  // Without a listing the entries can come only from the two left-out names, and each is shown by
  // its whole path instead of its last part.
  receivers->listings.clear();
  auto unknown = run(received_contents(app, hex, std::nullopt)).value();
  EXPECT_EQ(unknown["known"], false);
  ASSERT_EQ(unknown["entries"].size(), 2u);
  EXPECT_EQ(unknown["entries"][0]["shown"], "Photos/2020");
}

TEST_F(ReceivingCommandsTest, ANewChoiceIsStoredAndRestartsTheRunnerABadOneChangesNothing) {
  running();
  std::shared_ptr<RunnerTask> first;
  {
    std::lock_guard l(receivers->runners_mu);
    // Holding the old task keeps its memory in use, so the new task cannot land at the same
    // address and make the pointer comparison at the end fail by chance.
    first = receivers->runners[row.vorle_id].task;
  }
  // Three levels are refused while the two of "y/z" below are accepted; ".." is refused as a name.
  // Neither attempt stores anything.
  EXPECT_EQ(run(choose_what_to_get(app, hex, {"a/b/c"})).error(), kChoiceRefused);
  EXPECT_EQ(run(choose_what_to_get(app, hex, {".."})).error(), kChoiceRefused);
  EXPECT_TRUE(store->left_out_names(row.vorle_id).value().empty());
  // The repeated "x" is stored once.
  EXPECT_TRUE(run(choose_what_to_get(app, hex, {"x", "x", "y/z"})));
  EXPECT_EQ(store->left_out_names(row.vorle_id).value(), (std::vector<std::string>{"x", "y/z"}));
  std::lock_guard l(receivers->runners_mu);
  EXPECT_NE(receivers->runners[row.vorle_id].task, first) << "a new runner";
}

TEST_F(ReceivingCommandsTest, TheReceivedListShowsStatusSavedLinesAndLeftOut) {
  ASSERT_TRUE(store->set_left_out(row.vorle_id, {"Photos/2020"}));
  // A status can be set without a runner; the list joins it to the saved row by vorle id. The last
  // value, 5, comes out as since_ms.
  set_status(*receivers, row.vorle_id, ReceiverStatus{"waiting", "W.", 0, 0, 5});
  auto list = run(received(app)).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], hex);
  EXPECT_EQ(list[0]["state"], "waiting");
  EXPECT_EQ(list[0]["since_ms"], 5);
  // Photos/2020 is split into its last part and the folder it is inside; here is false because
  // nothing under it was downloaded.
  EXPECT_EQ(list[0]["left_out"],
            (nlohmann::ordered_json{{{"shown", "2020"}, {"here", false}, {"inside", "Photos"}}}));
  EXPECT_EQ(list[0]["saved_as"]["more"], 0);
  // The page reads the row's keys in this order.
  std::vector<std::string> keys;
  // Works because the answer is an ordered_json, which iterates in the order the keys were
  // written; plain json would give them sorted by name.
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folder", "paused", "saved_as", "left_out", "state",
                                            "message", "done", "total", "since_ms", "local_network_declined"}));
}

}  // namespace
}  // namespace brennoak::app::receiving
