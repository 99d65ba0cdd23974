/*
 * Calls the page's commands by name with JSON arguments, through the same dispatcher handler the
 * shell is given, and checks what they answer and leave behind. The fixture supplies a two-worker
 * runtime, a recording app, a real database in a temporary folder and a key store in memory. A
 * typical test puts rows, folders or serving slots in place, sends a command, then compares the
 * answer, the recorded events, the database and the disk. Serving slots are shared with command
 * tasks, so tests touch them under `serving_mu` and let go of it before the next call. A few tests
 * call helpers beneath the commands directly.
 */
#include "app/commands/commands.h"

#include "core/shown_text/shown_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/seams/seams.h"
#include "app/sharing/sharing.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "core/blob/blob.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/download/files/files.h"
#include "core/drive_marker/drive_marker.h"
#include "core/lock_file/lock_file.h"
#include "core/secret/secret.h"
#include "core/shown_text/shown_text.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "core/ticket/ticket.h"
#include "platform/shell/recording.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::store::testing::new_vorle_id;
using core::store::testing::owned_row;
using state::ServingSlot;

// Members are built from top to bottom and destroyed in reverse. `dir` therefore comes first, so
// that the folder outlives whatever keeps files open in it, and `rt` stands before `app`, which
// refers to it.
struct CommandsTest : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  std::shared_ptr<core::store::StateStore> store;
  std::shared_ptr<state::AppState> st;
  // The constructor replaces two entries of these services, the opening of the key store and the
  // dispatcher; the rest stay as `stand_in_services()` gives them.
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  std::shared_ptr<core::SecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  // Read while the members are initialised, so it holds the real value: the constructor's body,
  // which runs afterwards, points HOME at the temporary folder.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  fs::path home = dir.path() / "home";
  fs::path data = dir.path() / "data";

  // HOME is changed before the first command runs, so that folders made under `~/Brennoak` land in
  // the temporary home. XDG_CONFIG_HOME is cleared because a value from the user's session would
  // take precedence over HOME for configuration files.
  CommandsTest() {
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // The application's state gets this same store, so a test can read a row a command wrote, or
    // add one a command will find, without opening the database again.
    store = *core::store::open_state_database(data);
    st = std::make_shared<state::AppState>(
        data, store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false);
    // Room checks must not hang on how full the machine running the tests is.
    auto disks = std::make_shared<core::disk::MadeUpDisks>();
    // The two sizes are 100 GiB and 1 TiB, far more than the few bytes these tests copy.
    disks->set(dir.path(), {"dev:test", 100ull << 30, 1ull << 40});
    st->disks = disks;
    // The lambda captures `this` and reads `secrets` when it is called. A test may therefore put
    // another store in that member after construction, and the commands that open the keys from
    // then on get the new one.
    services->open_keys = [this](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, AppError> { return secrets; };
    services->invoke_dispatcher = dispatcher_handler();
    // Commands look these objects up by type when they run. One that is not registered turns into
    // an argument error, so a new kind of state that a command takes has to be added here as well.
    app.states().manage(st);
    app.states().manage(services);
    app.states().manage(std::make_shared<problems::Problems>());
    app.states().manage(std::make_shared<receiving::Receivers>());
    app.set_command_handler(services->invoke_dispatcher);
  }
  // HOME is put back after the shutdown and not before, so that a task still finishing does not
  // start working in the real home folder.
  ~CommandsTest() override {
    // Tasks a command left running (the start of a sharing) hold the app: they end before the
    // app goes, which is destroyed before the runtime.
    rt->shutdown();
    ::setenv("HOME", old_home.c_str(), 1);
  }

  // Sends the command as the window "main" and returns when its answer is there, also for commands
  // that run as a task. Work that a command leaves running behind its answer may still be going
  // on.
  Answer call(const std::string& name, Json args = Json::object()) {
    return app.invoke("main", name, std::move(args));
  }
  // The names alone, in the order sent since the last `clear_events()`. Tests compare the whole
  // list, so an extra event fails them as surely as a missing one.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : app.events()) out.push_back(e.event);
    return out;
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. If the command succeeds
  // after all, its answer is printed and an empty string comes back, which then fails the caller's
  // comparison too.
  std::string error_of(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  // Puts a vorle in place without the `new_vorle` command: a folder under `~/Brennoak`, its marker
  // file and its database row. No event is sent, and no signing key, bookmark or serving slot is
  // made, so a test that needs one of these adds it. The folder has to exist before the marker can
  // be written into it.
  core::store::OwnedVorle own_vorle(const std::string& name, std::uint64_t at = 1000) {
    auto row = owned_row(new_vorle_id(), at);
    row.name = name;
    row.root_path = home / "Brennoak" / name;
    fs::create_directories(row.root_path);
    EXPECT_TRUE(core::write_drive_marker(row.root_path, row.vorle_id));
    EXPECT_TRUE(store->add_owned_vorle(row));
    return row;
  }
  std::string hex(const core::VorleId& id) { return windows::vorle_id_hex(id); }
};

TEST_F(CommandsTest, OnlyExactNamesAreCommands) {
  // Near misses of a real name: another case, a trailing space, one letter more. Matching that
  // trimmed, folded case or compared just the beginning would let one of them through.
  for (const char* name : {"Vorles", "vorles ", "vorless", "quit2", "", "plugin:event|listen"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
  }
  // The exact name works with the same fixture, so the refusals above come from the names.
  EXPECT_TRUE(call("vorles"));
}

TEST_F(CommandsTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  EXPECT_EQ(error_of("vorle"), shell::invalid_argument("vorle", "vorleId", "missing required key vorleId"));
  // `leftOut` and `path` are good, which leaves `on` as the first bad key. The string "true" is
  // not turned into a boolean.
  EXPECT_EQ(error_of("choice_tick", {{"leftOut", Json::array()},
                                     {"path", "Photos"},
                                     {"on", "true"},
                                     {"siblings", Json::array()}}),
            shell::invalid_argument("choice_tick", "on", "expected a boolean"));
  // Keys are read in the table's order: the first bad one is named.
  EXPECT_EQ(error_of("add_paths", {{"paths", 3}}),
            shell::invalid_argument("add_paths", "vorleId", "missing required key vorleId"));
  // One element of the wrong type spoils the whole array; the good "a" beside it is not used on
  // its own.
  EXPECT_EQ(error_of("link_paths", {{"vorleId", hex(new_vorle_id())}, {"paths", {"a", 1}}}),
            shell::invalid_argument("link_paths", "paths", "expected an array of strings"));
  // The id "x" is a string, which is enough at this stage. The types of the arguments are checked
  // before an id is parsed, so the number given as `reader` is what gets reported.
  EXPECT_EQ(error_of("remove_readers", {{"vorleId", "x"}, {"reader", 5}}),
            shell::invalid_argument("remove_readers", "reader", "expected a string or null"));
  // 64 hexadecimal digits that are no Ed25519 point.
  core::VorleId not_a_point;
  not_a_point.bytes = core::store::testing::not_a_point();
  auto bad = windows::vorle_id_hex(not_a_point);
  // Text of the right type that is no id is refused in plain words, without the command and key
  // that an argument error names. Well-formed digits that are no point and text that is too short
  // get the same sentence.
  EXPECT_EQ(error_of("vorle", {{"vorleId", bad}}), "not a vorle id");
  EXPECT_EQ(error_of("vorle", {{"vorleId", "abc"}}), "not a vorle id");
  // A missing string-or-null key is none.
  auto view = call("confirm_view");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->dump(), R"({"sharing":false,"readers":0,"name":null,"shared":[],)"
                          R"("downloading":[],"receiving":[],"copying":[]})");
}

TEST_F(CommandsTest, CommandsOfTheSharingServiceAndReceivingSayTheyAreNotBuilt) {
  EXPECT_EQ(error_of("received"), not_built("received"));
  // Three of the keys are given and `leftOut` is missing. The arguments are read before the
  // command says that it is not built, so the page hears about the missing key first.
  EXPECT_EQ(error_of("add_received", {{"text", "t"}, {"folder", "f"}, {"name", "n"}}),
            shell::invalid_argument("add_received", "leftOut", "missing required key leftOut"));
}

TEST_F(CommandsTest, AStateArgumentThatWasNeverRegisteredIsAnArgumentError) {
  // A second app on the same runtime with a handler but no registered state. It is local to the
  // test, so it is gone before the fixture shuts the runtime down.
  shell::RecordingApp bare(*rt);
  bare.set_command_handler(dispatcher_handler());
  auto r = bare.invoke("main", "vorles", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shell::invalid_argument("vorles", "state", "state not managed for this command"));
  // The `leftOut` list is good, so what is missing is the state. The error names it as the
  // command's own parameter: "receivers" here, "state" for `vorles`.
  auto p = bare.invoke("main", "preview_needs", {{"leftOut", Json::array()}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            shell::invalid_argument("preview_needs", "receivers", "state not managed for this command"));
}

TEST_F(CommandsTest, QuitSetsTheFlagBeforeAskingToExit) {
  auto r = call("quit");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // `quit_confirmed()` takes no app, so the flag is not part of the fixture, and this test does
  // not set it back.
  EXPECT_TRUE(quit_confirmed().load());
  // One request to exit, with status 0. A second request would make the list longer and fail the
  // comparison.
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

TEST_F(CommandsTest, TheApplicationProblemIsShownAndDismissed) {
  EXPECT_TRUE(call("app_problem")->is_null());
  EXPECT_TRUE(call("dismiss_app_problem")->is_null());
  EXPECT_TRUE(events().empty()) << "nothing to dismiss sends nothing";
  // `nullopt` in place of a vorle id files the problem under the application itself, which is
  // where `app_problem` looks.
  problems::show_problem(app, std::nullopt, problems::VorleProblem::failed("It broke."));
  EXPECT_EQ(call("app_problem")->dump(), R"({"kind":"failed","message":"It broke."})");
  // Drops what showing the problem sent, so that the event found below comes from the dismissal.
  app.clear_events();
  EXPECT_TRUE(call("dismiss_app_problem")->is_null());
  EXPECT_EQ(events(), std::vector<std::string>{"problems-changed"});
  EXPECT_TRUE(call("app_problem")->is_null());
}

TEST_F(CommandsTest, LinkOnClipboard) {
  core::Ticket ticket;
  ticket.vorle_id = new_vorle_id();
  ticket.node_id = core::store::testing::node_of(3);
  ticket.manifest_hash = core::store::testing::hash_of(4);
  ticket.vorle_key.fill(9);
  // A real link, made from fixed fields and a fresh id. The cases below wrap or damage it, so what
  // is tested is the recognising and not a link written out by hand.
  auto link = *core::encode_ticket(ticket);
  struct Case {
    std::optional<std::string> clipboard;
    Json answer;
  };
  // Space around a link is removed, including the no-break space, the ideographic space and the
  // line separator, and the bare link is answered. One letter too many makes it no link. The last
  // case adds 71,680 spaces: trimming alone would leave a good link, so its null answer shows that
  // the length is looked at before the text is trimmed.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"", nullptr},
      {"Dear Ann, see you on Monday.", nullptr},
      {"  " + link + "\n", link},
      {"\u00a0\u3000" + link + "\u2028", link},
      {link + "x", nullptr},
      // Longer than any link: not read at all.
      {link + std::string(70 * 1024, ' '), nullptr},
  };
  for (const auto& c : cases) {
    app.set_clipboard_text(c.clipboard);
    auto r = call("link_on_clipboard");
    // Having no link is a successful null answer and not an error, so the call itself must succeed
    // in each case.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.answer) << c.clipboard.value_or("(none)").substr(0, 40);
  }
}

TEST_F(CommandsTest, ChoiceTicks) {
  struct Tick {
    std::vector<std::string> left_out;
    std::string path;
    bool on;
    std::vector<std::string> siblings;
    std::vector<std::string> answer;
  };
  // Taking the tick off "Photos" swallows "Photos/2024", which lies inside it. Ticking
  // "Photos/2024" while all of "Photos" is left out replaces the folder by its other siblings,
  // 2023 and 2025. Ticking "Photos" clears what was left out inside it and keeps "Music". The last
  // case changes nothing, but its answer comes back without the duplicate and in byte order, so
  // "Zeta" stands before "alpha".
  const Tick ticks[] = {
      {{"Photos/2024"}, "Photos", false, {}, {"Photos"}},
      {{"Photos"}, "Photos/2024", true, {"Photos/2023", "Photos/2024", "Photos/2025"},
       {"Photos/2023", "Photos/2025"}},
      {{"Music", "Photos/2023"}, "Photos", true, {}, {"Music"}},
      {{"alpha", "Zeta", "alpha"}, "x", true, {}, {"Zeta", "alpha"}},
  };
  for (const auto& t : ticks) {
    auto r = call("choice_tick",
                  {{"leftOut", t.left_out}, {"path", t.path}, {"on", t.on}, {"siblings", t.siblings}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::vector<std::string>>(), t.answer) << t.path;
  }
  // A top-level entry's siblings: an empty list, null or left out all mean none.
  for (const Json& siblings : {Json::array(), Json(nullptr)}) {
    auto r = call("choice_tick",
                  {{"leftOut", {"Music"}}, {"path", "Photos"}, {"on", false}, {"siblings", siblings}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::vector<std::string>>(), (std::vector<std::string>{"Music", "Photos"}))
        << siblings.dump();
  }
  auto missing = call("choice_tick", {{"leftOut", Json::array()}, {"path", "Photos"}, {"on", false}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->get<std::vector<std::string>>(), (std::vector<std::string>{"Photos"}));
  // Null and a missing key are accepted for `siblings`, but a lone string is not taken as a list
  // of one.
  EXPECT_EQ(error_of("choice_tick", {{"leftOut", Json::array()}, {"path", "Photos"}, {"on", false},
                                     {"siblings", "Photos"}}),
            shell::invalid_argument("choice_tick", "siblings", "expected an array of strings"));
  // Asks for the ticks of several paths at once; the answer holds one word for each path, in the
  // order asked.
  auto states = [&](std::vector<std::string> left_out, std::vector<std::string> paths) {
    return call("choice_ticks", {{"leftOut", left_out}, {"paths", paths}})
        ->get<std::vector<std::string>>();
  };
  // A left-out folder is "off", and so is a path inside it that the list does not name.
  EXPECT_EQ(states({"Photos"}, {"Photos", "Photos/2024", "Music"}),
            (std::vector<std::string>{"off", "off", "on"}));
  // The opposite direction: leaving out one entry makes the folder around it "part", while a
  // top-level name beside it stays "on".
  EXPECT_EQ(states({"Photos/2024"}, {"Photos", "Photos/2024", "Music"}),
            (std::vector<std::string>{"part", "off", "on"}));
  EXPECT_TRUE(states({"Photos"}, {}).empty());
}

TEST_F(CommandsTest, PreviewCommandsWithoutAPreview) {
  EXPECT_EQ(error_of("preview_inside", {{"folder", "Photos"}}), "Look at the sharing link again.");
  // With a preview in place, ".." would be refused as a choice that cannot be used. Here the
  // missing preview is reported instead, so it is checked before the choice.
  EXPECT_EQ(error_of("preview_needs", {{"leftOut", {".."}}}), "Look at the sharing link again.");
  EXPECT_EQ(error_of("preview_needs", Json::object()),
            shell::invalid_argument("preview_needs", "leftOut", "missing required key leftOut"))
      << "an argument error comes first";
}

TEST_F(CommandsTest, PreviewCommandsReadTheCurrentPreview) {
  auto manifest = std::make_shared<core::Manifest>();
  manifest->name = "Trip";
  // Fills in the path and the size and leaves the entry's other fields at their defaults.
  auto file = [](std::string path, std::uint64_t size) {
    core::ManifestEntry e;
    e.path = std::move(path);
    e.size = size;
    return e;
  };
  // The manifest lists files and no folders; the folders in the answers below are worked out from
  // the paths. "note\x1b.txt" has a control character in its name, so its real name and the name
  // to show can differ.
  manifest->entries = {file("Photos/2023/a.jpg", 10), file("Photos/2024/b.jpg", 20),
                       file("Photos/2024/c.jpg", 30), file("Photos/note\x1b.txt", 5),
                       file("Plans.txt", 7)};
  // The folder existed and already holds Photos/2023 and part of Photos/2024.
  auto needs = std::make_shared<receiving::NeedsMap>(
      receiving::NeedsMap{{"Photos", 35}, {"Photos/2024", 30}, {"Photos/note\x1b.txt", 5},
                          {"Plans.txt", 7}});
  auto& receivers = app.state<receiving::Receivers>();
  {
    // The lock covers the assignment alone. The block ends before the commands are called, since
    // they read the same preview.
    std::lock_guard lock(receivers.preview_mu);
    // No landing is given, so `preview_needs` answers the plain sums of the table here. The next
    // test adds one.
    receivers.preview = receiving::CurrentPreview{manifest, needs, nullptr};
  }

  auto inside = call("preview_inside", {{"folder", "Photos"}});
  ASSERT_TRUE(inside) << inside.error();
  // Photos/2023 is missing from the needs table and so has 0 bytes to write. Photos/2024 adds up
  // 20 + 30 = 50 bytes in two files, of which 30 are still to be written. The file's `name` keeps
  // the control character, escaped by JSON, so that the page can send it back unchanged, and
  // `shown` is the form for the eye.
  EXPECT_EQ(inside->dump(),
            R"([{"name":"Photos/2023","shown":"2023","is_dir":true,"files":1,"bytes":10,"to_write":0},)"
            R"({"name":"Photos/2024","shown":"2024","is_dir":true,"files":2,"bytes":50,"to_write":30},)"
            R"({"name":"Photos/note\u001b.txt","shown":)" +
                Json(core::shown_text("note\x1b.txt")).dump() +
                R"(,"is_dir":false,"files":1,"bytes":5,"to_write":5}])");
  EXPECT_EQ(call("preview_inside", {{"folder", "Photo"}})->dump(), "[]") << "a prefix of a name is no folder";
  // Asking for the inside of a file gives an empty list, as for a folder that is not there, and no
  // error.
  EXPECT_EQ(call("preview_inside", {{"folder", "Plans.txt"}})->dump(), "[]");

  struct Case {
    std::vector<std::string> left_out;
    std::uint64_t answer;
  };
  // The full need is the top-level names, 35 + 7 = 42; "Photos" already contains the 30 of
  // Photos/2024 and the 5 of the note. Leaving out Photos/2024 gives 42 - 30 = 12. Leaving out
  // both it and "Photos" takes off 35 once, which leaves 7; subtracting both would take off 65.
  const Case cases[] = {
      {{}, 42},
      {{"Plans.txt"}, 35},
      {{"Photos/2024"}, 12},
      {{"Photos", "Photos/2024"}, 7},  // the inner name is merged into its folder
      {{"Photos/2023", "Elsewhere"}, 42},  // names the table lacks count nothing
      {{"Photos", "Plans.txt"}, 0},
  };
  for (const auto& c : cases) {
    auto r = call("preview_needs", {{"leftOut", c.left_out}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::uint64_t>(), c.answer) << Json(c.left_out).dump();
  }
  // Refused as a choice: a name three levels deep, the parent folder, an empty name and a name
  // with a backslash. Accepted names, as above, are a top-level entry or one directly inside it.
  for (const auto& bad : {std::vector<std::string>{"a/b/c"}, {".."}, {""}, {"Photos\\x"}}) {
    EXPECT_EQ(error_of("preview_needs", {{"leftOut", bad}}), "That choice cannot be used. Choose again.")
        << Json(bad).dump();
  }

  // Sums are held at the top, and a left-out sum past the total answers 0, never a wrapped count.
  auto set_needs = [&](receiving::NeedsMap table) {
    std::lock_guard lock(receivers.preview_mu);
    receivers.preview =
        receiving::CurrentPreview{manifest, std::make_shared<receiving::NeedsMap>(std::move(table)), nullptr};
  };
  set_needs({{"A", UINT64_MAX}, {"B", 1}});
  // UINT64_MAX + 1 would wrap to 0 and look like a download that needs no room; the sum stays at
  // the largest value instead.
  EXPECT_EQ(call("preview_needs", {{"leftOut", Json::array()}})->get<std::uint64_t>(), UINT64_MAX);
  set_needs({{"A", 5}, {"A/x", 10}, {"B", 1}});
  // The total is A and B, 5 + 1 = 6, and the left-out name takes off 10. Unsigned 6 - 10 would be
  // 2^64 - 4, an enormous need, so the answer is held at 0.
  EXPECT_EQ(call("preview_needs", {{"leftOut", {"A/x"}}})->get<std::uint64_t>(), 0u);

  {
    std::lock_guard lock(receivers.preview_mu);
    receivers.preview.reset();
  }
  // Taking the preview away brings back the first test's answer: the commands look at the current
  // preview on each call and keep nothing from an earlier one.
  EXPECT_EQ(error_of("preview_inside", {{"folder", "Photos"}}), "Look at the sharing link again.");
  EXPECT_EQ(error_of("preview_needs", {{"leftOut", {"a/b/c"}}}), "Look at the sharing link again.")
      << "no preview comes before the choice is checked";
}

// The needs answer is what the download would claim: the bytes to write and what landing holds
// beside them at its peak, so a choice the download would refuse for room never reads "fits".
TEST_F(CommandsTest, PreviewNeedsCountWhatLandingHolds) {
  // The cipher is here for the arithmetic of blob sizes; nothing is encrypted in this test.
  auto cipher = core::make_xchacha_cipher(core::CipherKey{1}, core::CipherKey{2});
  // The size of the blob that carries `n` bytes of file, worked out by the same function the
  // program has, so that the expected sums follow the blob format. `value()` throws if the size is
  // refused, which fails the test.
  auto blob = [&](std::uint64_t n) { return core::blob_size(*cipher, n).value(); };
  auto file = [](std::string path, std::uint64_t size) {
    core::ManifestEntry e;
    e.path = std::move(path);
    e.size = size;
    return e;
  };
  // Two files large enough for their blobs to be counted, and one that is larger than both but
  // already in place. If the placed file were counted by mistake, its blob would be the largest
  // and every sum with a blob in it would be off.
  const std::uint64_t big = 50'000'000, mid = 6'000'000, placed = 60'000'000;
  auto manifest = std::make_shared<core::Manifest>();
  manifest->name = "Trip";
  manifest->entries = {file("Big/a.bin", big), file("Big/b.bin", mid), file("Done.bin", placed),
                       file("small.txt", 100)};
  using Kind = core::download::PlaceState::Kind;
  auto landing = std::make_shared<receiving::PreviewLanding>();
  landing->cipher = cipher;
  // The states run parallel to the manifest's entries, one for each and in the same order; the
  // third, InPlace, belongs to Done.bin. An entry added above needs its state at the same
  // position.
  for (auto kind : {Kind::Free, Kind::Free, Kind::InPlace, Kind::Free}) landing->states.push_back({kind});
  auto needs = std::make_shared<receiving::NeedsMap>(receiving::NeedsMap{
      {"Big", big + mid}, {"Big/a.bin", big}, {"Big/b.bin", mid}, {"Done.bin", 0}, {"small.txt", 100}});
  auto& receivers = app.state<receiving::Receivers>();
  {
    std::lock_guard lock(receivers.preview_mu);
    receivers.preview = receiving::CurrentPreview{manifest, needs, landing};
  }
  struct Case {
    std::vector<std::string> left_out;
    std::uint64_t answer;
  };
  // With nothing left out the bytes to write are 56,000,100, and beside them comes one blob, the
  // largest, not the sum of the two. Without a.bin the largest is b.bin's, so the extra shrinks
  // along with the files. Without the whole folder only the 100 bytes of small.txt remain, and
  // nothing is added.
  const Case cases[] = {
      {{}, big + mid + 100 + blob(big)},  // the file in place holds nothing
      {{"Big/a.bin"}, mid + 100 + blob(mid)},  // the largest blob still fetched is the one counted
      {{"Big"}, 100},  // a small blob lands from memory
  };
  for (const auto& c : cases) {
    auto r = call("preview_needs", {{"leftOut", c.left_out}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::uint64_t>(), c.answer) << Json(c.left_out).dump();
  }
  // In a folder of 4 KiB blocks each file still to write, and the blob beside it, takes whole
  // blocks: 50,000,000 bytes are 128 past a block, 6,000,000 are 3,456 past one.
  landing->block = 4096;
  // Rounds up to whole blocks: 1 and 4096 both give 4096, and 4097 gives 8192.
  auto up = [](std::uint64_t n) { return (n + 4095) / 4096 * 4096; };
  // The first file fills up its last block with 4,096 - 128 = 3,968 bytes and the second with
  // 4,096 - 3,456 = 640, while small.txt takes a full block for its 100 bytes. The one blob
  // counted is rounded in the same way. No new preview is needed, because the preview shares the
  // `landing` object whose block size has just changed.
  const Case blocks[] = {
      {{}, big + 3968 + mid + 640 + 4096 + up(blob(big))},
      {{"Big"}, 4096},
  };
  for (const auto& c : blocks) {
    auto r = call("preview_needs", {{"leftOut", c.left_out}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::uint64_t>(), c.answer) << Json(c.left_out).dump();
  }
}

TEST_F(CommandsTest, AppStateOfAFreshDataFolderAndWhatCounts) {
  auto fresh = call("app_state");
  ASSERT_TRUE(fresh) << fresh.error();
  // The whole answer is compared as text, so a field that is added, renamed or moved fails here.
  EXPECT_EQ(fresh->dump(),
            R"({"platform":"linux","first_launch":true,"explain_local_network":false,"move_keys":null})");
  // A row whose kind is Cli belongs to the command-line companion. One owned and one joined row of
  // that kind are added, and the window still counts as launched for the first time.
  auto cli = owned_row(new_vorle_id());
  cli.kind = core::store::OwningProgram::Cli;
  ASSERT_TRUE(store->add_owned_vorle(cli));
  auto joined_cli = core::store::testing::joined_row(new_vorle_id());
  joined_cli.kind = core::store::OwningProgram::Cli;
  ASSERT_TRUE(store->add_joined_vorle(joined_cli));
  EXPECT_TRUE((*call("app_state"))["first_launch"].get<bool>()) << "the companion's do not count";
  // The application's own row may be a joined one: a single joined vorle ends the first launch,
  // although the application owns none.
  ASSERT_TRUE(store->add_joined_vorle(core::store::testing::joined_row(new_vorle_id())));
  EXPECT_FALSE((*call("app_state"))["first_launch"].get<bool>());
}

TEST_F(CommandsTest, NewVorleCleansTheNameAndRefusesATakenOne) {
  auto made = call("new_vorle", {{"name", "  Photos  "}});
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->is_string());
  auto id = *windows::parse_vorle_id(made->get<std::string>());
  EXPECT_EQ(made->get<std::string>(), hex(id)) << "lower-case hex";
  // The list of vorles and the mounts are both told to refresh, in this order.
  EXPECT_EQ(events(), (std::vector<std::string>{"vorles-changed", "mount-changed"}));
  auto row = *store->owned_vorle(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "Photos");
  EXPECT_EQ(row->root_path, home / "Brennoak" / "Photos");
  EXPECT_TRUE(core::drive_marker_names(row->root_path, id));
  EXPECT_TRUE(drive::has_bookmark(row->root_path));
  // The store's answer is an expected holding an optional. `value_or` turns a failed read into "no
  // key", so both a failure and a missing key fail this check.
  EXPECT_TRUE(secrets->get(core::SecretName::signing_key(id)).value_or(std::nullopt).has_value());

  app.clear_events();
  // Names are compared without regard to case, so "PHOTOS" collides with "Photos". The message
  // quotes the name already taken and not the one just typed.
  EXPECT_EQ(error_of("new_vorle", {{"name", "PHOTOS"}}), "another vorle is called “Photos”");
  EXPECT_EQ(events(), (std::vector<std::string>{"vorles-changed", "mount-changed"}))
      << "a failed making still tells the page";
  EXPECT_EQ(store->list_owned_vorles()->size(), 1u);
  // This name is nothing but white space. It is empty once cleaned, and is refused as a missing
  // name.
  EXPECT_EQ(error_of("new_vorle", {{"name", " \t "}}), "a vorle needs a name");
}

TEST_F(CommandsTest, MakingWaitsForNobodyWhileSetupLockIsHeldElsewhere) {
  // The lock file sits inside the data folder, which has to exist before the holder can create it
  // there.
  fs::create_directories(data);
  brennoak::testing::LockHolder other(data / "setup.lock");
  EXPECT_EQ(error_of("new_vorle", {{"name", "Notes"}}), kSettingUp);
  EXPECT_EQ(error_of("plug_in", {{"name", "Notes"}}), kSettingUp);
  // The lock is asked for before a row is written, so a refused making leaves no half-made vorle
  // behind.
  EXPECT_TRUE(store->list_owned_vorles()->empty());
}

TEST_F(CommandsTest, PlugInMakesTheFirstVorleOnceAndTheDevice) {
  auto first = call("plug_in", {{"name", "Holiday"}});
  ASSERT_TRUE(first) << first.error();
  // Unlike `new_vorle`, this command answers null and not the new id, and it sends no
  // "vorles-changed".
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(events(), std::vector<std::string>{"mount-changed"});
  EXPECT_TRUE(*store->device()) << "the device row is made";
  app.clear_events();
  // The empty name would be refused if a vorle had to be made. One is there already, so the name
  // does not matter: the command succeeds, sends nothing and makes no second vorle.
  auto again = call("plug_in", {{"name", ""}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(store->list_owned_vorles()->size(), 1u);
}

TEST_F(CommandsTest, VorlesListsTheSlotsWords) {
  auto a = own_vorle("A", 1000);
  auto b = own_vorle("B", 2000);
  {
    std::lock_guard lock(st->serving_mu);
    // Slots are set by hand, since no sharing runs here. The text of a busy slot comes back as
    // `doing`. The text of a failed one is absent from the list, where `doing` is null, and
    // appears in the view of the single vorle.
    st->serving[a.vorle_id] = ServingSlot{ServingSlot::Busy{busy::kRenaming}};
    st->serving[b.vorle_id] = ServingSlot{ServingSlot::Failed{"no"}};
  }
  auto list = call("vorles");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->dump(), R"([{"id":")" + hex(a.vorle_id) +
                              R"(","name":"A","sharing":"busy","doing":"Renaming…","readers":0},)"
                              R"({"id":")" + hex(b.vorle_id) +
                              R"(","name":"B","sharing":"failed","doing":null,"readers":0}])");
  auto view = call("vorle", {{"vorleId", hex(b.vorle_id)}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["sharing"]["state"], "failed");
  EXPECT_EQ((*view)["sharing"]["message"], "no");
  // The stream is a temporary that closes at the end of the statement, so the five bytes are in
  // the file before the next command measures the folder.
  std::ofstream(a.root_path / "notes.txt") << "12345";
  auto a_view = call("vorle", {{"vorleId", hex(a.vorle_id)}});
  ASSERT_TRUE(a_view) << a_view.error();
  // The marker file lies in the same folder, but it is neither counted in `used` nor listed among
  // the entries.
  EXPECT_EQ((*a_view)["used"], 5);
  EXPECT_EQ((*a_view)["entries"].dump(),
            R"([{"name":"notes.txt","size":5,"is_dir":false,"linked":false,"missing":false,"left_out":false}])");
}

TEST_F(CommandsTest, RemoveTakesTheVorleAwayWithItsFolder) {
  auto row = own_vorle("Gone");
  // `own_vorle` makes no bookmark, so one is added here; otherwise the check that it is gone would
  // pass without testing anything.
  ASSERT_TRUE(drive::add_bookmarks(row.root_path, row.name));
  // A problem shown beforehand gives the removal something to clear, which accounts for
  // "problems-changed" in the list below.
  problems::show_problem(app, row.vorle_id, problems::VorleProblem::failed("old"));
  app.clear_events();
  auto r = call("remove", {{"vorleId", hex(row.vorle_id)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events(), (std::vector<std::string>{"sharing-changed", "problems-changed",
                                                "sharing-changed", "vorles-changed",
                                                "mount-changed"}));
  EXPECT_FALSE(fs::exists(row.root_path));
  EXPECT_FALSE(drive::has_bookmark(row.root_path));
  EXPECT_FALSE(*store->owned_vorle(row.vorle_id));
  // Taken last and held to the end of the test, with no command called after it; a command that
  // needs the slots would wait for this lock.
  std::lock_guard lock(st->serving_mu);
  EXPECT_FALSE(st->serving.contains(row.vorle_id));
}

TEST_F(CommandsTest, RemoveRefusesAWhileItsSharingLockIsHeldElsewhere) {
  auto row = own_vorle("Held");
  fs::create_directories(data);
  // The sharing lock has a file of its own for each vorle, named from its id. Holding it stands
  // for another program that is sharing the same vorle.
  brennoak::testing::LockHolder other(core::share_lock_path(data, row.vorle_id));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of("remove", {{"vorleId", hex(row.vorle_id)}}),
            "the vorle “Held” is already being shared on this device (by another `brennoak "
            "share` or the app)");
  // Just a lower bound is checked. A slow machine makes the command take longer, which cannot fail
  // the test, while giving up at the first try would.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms) << "tried again after 50 ms";
  EXPECT_TRUE(fs::exists(row.root_path));
  EXPECT_TRUE(*store->owned_vorle(row.vorle_id));
  std::lock_guard lock(st->serving_mu);
  EXPECT_FALSE(st->serving.contains(row.vorle_id)) << "the busy slot is given back";
}

TEST_F(CommandsTest, ForgettingADriveDeletesOnlyARegularImageFile) {
  auto row = own_vorle("Img");
  fs::create_directories(dir.path() / "images");
  auto image = dir.path() / "images" / "disk.img";
  std::ofstream(image) << "x";
  // The path is set on this local copy of the row and not in the database; the function works from
  // the row it is handed. `nullopt` means that there is nothing to complain about.
  row.image_path = image;
  EXPECT_EQ(forget_vorle_drive(row), std::nullopt);
  EXPECT_FALSE(fs::exists(image));
  auto folder = dir.path() / "images" / "folder";
  fs::create_directories(folder / "inside");
  row.image_path = folder;
  EXPECT_EQ(forget_vorle_drive(row), std::nullopt);
  // The inner folder is what is looked for, because a recursive deletion would have taken it
  // along.
  EXPECT_TRUE(fs::exists(folder / "inside")) << "a folder is never deleted";
  row.image_path = dir.path() / "images" / "missing.img";
  // An image that is already gone is no error, so forgetting a drive can be repeated.
  EXPECT_EQ(forget_vorle_drive(row), std::nullopt);
}

TEST_F(CommandsTest, EjectRefusesABusyOrCopiedVorleAndRemovesTheBookmarks) {
  auto row = own_vorle("Drive");
  ASSERT_TRUE(drive::add_bookmarks(row.root_path, row.name));
  {
    std::lock_guard lock(st->serving_mu);
    st->serving[row.vorle_id] = ServingSlot{ServingSlot::Busy{busy::kRemoving}};
  }
  EXPECT_EQ(error_of("eject", {{"vorleId", hex(row.vorle_id)}}), busy::kBusy);
  {
    std::lock_guard lock(st->serving_mu);
    st->serving.erase(row.vorle_id);
  }
  {
    // The copy counts as going on for as long as `copy` lives. It needs a name: an unnamed result
    // would be gone at the end of its statement and the eject below would succeed. The closing
    // brace ends the copy.
    auto copy = state::begin_copy(*st, row.vorle_id);
    EXPECT_EQ(error_of("eject", {{"vorleId", hex(row.vorle_id)}}),
              "a copy onto the vorle is still going on; eject it once it is done");
  }
  // Both refusals come before anything is touched: the bookmark is still there and the page was
  // told nothing.
  EXPECT_TRUE(drive::has_bookmark(row.root_path));
  EXPECT_TRUE(events().empty());
  auto r = call("eject", {{"vorleId", hex(row.vorle_id)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(drive::has_bookmark(row.root_path));
  // Ejecting takes away the bookmark, not the files.
  EXPECT_TRUE(fs::exists(row.root_path));
  EXPECT_EQ(events(), std::vector<std::string>{"mount-changed"});
}

// The command runs the application's one mount task: a vorle that is gone is told in its words.
TEST_F(CommandsTest, MountAnswersAtOnceAndItsTaskSaysAVorleIsGone) {
  auto id = new_vorle_id();
  auto r = call("mount", {{"vorleId", hex(id)}});
  ASSERT_TRUE(r);
  // The null answer says that the mount was started and not that it worked. The failure arrives
  // later as a problem filed under the vorle's id.
  EXPECT_TRUE(r->is_null());
  auto until = std::chrono::steady_clock::now() + 10s;
  std::optional<problems::VorleProblem> shown;
  // Looks again until the task has filed its problem, for at most ten seconds. If the time runs
  // out, `shown` is still empty and the comparison below fails instead of the test hanging.
  while (!shown && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    shown = problems::problem_for(app.state<problems::Problems>(), id);
  }
  EXPECT_EQ(shown, problems::VorleProblem::failed(std::string(sharing::kMountFailedPrefix) +
                                                  state::kVorleGone));
  // An id that cannot be parsed is refused in the call itself.
  EXPECT_EQ(error_of("mount", {{"vorleId", "no"}}), "not a vorle id");
}

TEST_F(CommandsTest, SharingOfTheCompanionsVorlesIsNotTheWindowsToChange) {
  auto cli = owned_row(new_vorle_id());
  cli.kind = core::store::OwningProgram::Cli;
  // Switched on beforehand, so that a command which wrongly reached the companion's row would
  // leave a visible change.
  cli.sharing_wanted = true;
  ASSERT_TRUE(store->add_owned_vorle(cli));
  for (const char* command : {"stop_sharing", "start_sharing_again"}) {
    // A row of the companion's is told as a vorle that is gone, while an id without a row gets
    // other words. Both commands make this distinction.
    EXPECT_EQ(error_of(command, {{"vorleId", hex(cli.vorle_id)}}), state::kVorleGone) << command;
    EXPECT_EQ(error_of(command, {{"vorleId", hex(new_vorle_id())}}),
              "this vorle is not in the database")
        << command;
  }
  EXPECT_TRUE((*store->owned_vorle(cli.vorle_id))->sharing_wanted);
}

TEST_F(CommandsTest, StopSharingTurnsTheSlotOffAndTellsThePage) {
  auto row = own_vorle("Shared");
  auto r = call("stop_sharing", {{"vorleId", hex(row.vorle_id)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE((*store->owned_vorle(row.vorle_id))->sharing_wanted);
  EXPECT_EQ(events(), std::vector<std::string>{"sharing-changed"});
  std::lock_guard lock(st->serving_mu);
  // The vorle had no slot before. Stopping leaves one that reads "off" and does not erase it;
  // `at()` throws if it is missing.
  EXPECT_EQ(st->serving.at(row.vorle_id).word(), "off");
}

TEST_F(CommandsTest, LocalNetworkExplainedTwice) {
  // Without a device row there would be nowhere to record that the step was explained, and
  // `own_vorle` does not make one.
  ASSERT_TRUE(call("plug_in", {{"name", "First"}})) << "a device row to write";
  for (int i = 0; i < 2; ++i) {
    auto r = call("local_network_explained");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  // The explanation is kept in two places, in the database and as a flag in the running state;
  // calling the command twice must upset neither.
  EXPECT_TRUE(local_network_explained_step(*store).has_value());
  EXPECT_TRUE(st->local_network_step_shown.load());
  EXPECT_EQ(error_of("open_local_network_settings"),
            "System Settings could not be opened: open it, then Privacy & Security, then Local "
            "Network.");
}

TEST_F(CommandsTest, MoveKeysLaterDoesNothingAndNowFailsInTheKeyStoreWords) {
  EXPECT_TRUE(call("move_keys", {{"later", true}})->is_null());
  // Asking for later succeeds without trying anything. Asking for now reaches the key store and
  // answers with the fixed sentence for its failures, not the store's own text.
  EXPECT_EQ(error_of("move_keys", {{"later", false}}), words::kKeyStoreWords);
  EXPECT_FALSE(*store->device()) << "nothing was set up";
}

TEST_F(CommandsTest, OpenDialogAsksWhichVorle) {
  EXPECT_EQ(error_of("open_dialog", {{"quit", false}}), "which vorle?");
  EXPECT_EQ(error_of("open_dialog", {{"quit", false}, {"vorleId", "x"}}), "not a vorle id");
  // For quitting the vorle id is not looked at, so the "x" that was refused one line earlier does
  // no harm here.
  ASSERT_TRUE(call("open_dialog", {{"quit", true}, {"vorleId", "x"}}));
  ASSERT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(app.windows()[0].config.url, "index.html#quit");
}

// A running sharing without a network. `text` is empty until a test sets it, which plays the time
// before the link is known. `notices` counts how often the sharing is told to look again; it is
// atomic because a command's task may call `notice()` on another thread.
struct LinkedServing : RunningServing {
  std::optional<std::string> text;
  std::atomic<int> notices{0};
  std::uint64_t readers() const override { return 2; }
  std::optional<std::string> link() const override { return text; }
  void notice() override { notices.fetch_add(1); }
};

TEST_F(CommandsTest, TheLinkOfAServedVorleGoesOnTheClipboardAsTextQrAndMail) {
  auto row = own_vorle("Shared");
  auto serving = std::make_shared<LinkedServing>();
  {
    std::lock_guard lock(st->serving_mu);
    // The slot shares this object with the test, so setting `text` further down changes what the
    // commands see without touching the slot.
    st->serving[row.vorle_id] = ServingSlot{ServingSlot::On{serving}};
  }
  Json args = {{"vorleId", hex(row.vorle_id)}};
  // The same state answered in two ways: the view is null, which the page can show as waiting,
  // while copying a link that does not exist is an error.
  EXPECT_TRUE(call("share_view", args)->is_null()) << "served without a link yet";
  EXPECT_EQ(error_of("copy_link", args), "the link is not ready yet");
  serving->text = "https://brennoak.app/s/#ABC.DEF";
  auto view = call("share_view", args);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["link"], *serving->text);
  EXPECT_TRUE((*view)["qr_svg"].get<std::string>().starts_with("<svg xmlns="));
  ASSERT_TRUE(call("copy_link", args));
  EXPECT_EQ(app.clipboard_text(), serving->text);
  ASSERT_TRUE(call("copy_qr_image", args));
  ASSERT_TRUE(app.clipboard_image());
  EXPECT_EQ(app.clipboard_image()->width % 8, 0);
  ASSERT_TRUE(call("send_by_email", args));
  // The text is percent-encoded for a mailto address. The "#" in the link has to become %23,
  // because a bare one would start the fragment of the mailto address and cut the link off there;
  // %0A is a line break.
  EXPECT_EQ(app.opened().back(),
            "mailto:?subject=A%20vorle%20for%20you&body=Here%20is%20my%20Brennoak.%20Open%20the%20"
            "link%20to%20see%20the%20files%3A%0A%0Ahttps%3A%2F%2Fbrennoak.app%2Fs%2F%23ABC.DEF%0A");
  app.fail_opener(true);
  EXPECT_EQ(error_of("send_by_email", args),
            "No mail program to open: copy the link and send it yourself.")
      << "the opener's own reason is not shown";
  EXPECT_EQ(error_of("copy_link", {{"vorleId", "12"}}), "not a vorle id");
}

TEST_F(CommandsTest, TheShareWindowIsBuiltOnceAndRaisedAfterwards) {
  auto row = own_vorle("Trip");
  Json args = {{"vorleId", hex(row.vorle_id)}};
  ASSERT_TRUE(call("open_share", args));
  // The window's label is made from the vorle's id, which is how a second request finds the window
  // that is already open.
  auto window = app.window("share-" + hex(row.vorle_id));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.title, "Share “Trip”");
  EXPECT_EQ(window->config.url, "index.html#share/" + hex(row.vorle_id));
  EXPECT_EQ(window->config.width, 400);
  EXPECT_EQ(window->config.height, 560);
  EXPECT_FALSE(window->config.resizable);
  ASSERT_TRUE(call("open_share", args));
  EXPECT_EQ(app.windows().size(), 1u);
  // One window and one raising after two calls: the first builds it without counting as a raising,
  // the second only brings it to the front.
  EXPECT_EQ(app.window("share-" + hex(row.vorle_id))->presented, 1);
  EXPECT_EQ(error_of("open_share", {{"vorleId", hex(new_vorle_id())}}), state::kVorleGone);
}

TEST_F(CommandsTest, CopyProgressOnAManualClock) {
  auto now = std::chrono::steady_clock::time_point{};
  auto id = new_vorle_id();
  // The clock is passed in and reads the local `now`, so time moves just where the test moves it.
  // The 250 ms are counted from the construction here, at time 0, which is why the first report
  // sends nothing.
  CopyProgressReporter report(app, id, [&] { return now; });
  report(1, 10);
  now += 249ms;
  report(2, 10);
  EXPECT_TRUE(app.events().empty()) << "less than 250 ms";
  now += 1ms;
  // At 250 ms exactly the wait is over and 3 of 10 is sent. Ten milliseconds later 10 of 10 goes
  // out in spite of the interval, because done equals total. The clock then goes back to -740 ms,
  // and 4 of 10 is dropped.
  report(3, 10);
  now += 10ms;
  report(10, 10);
  now -= 1s;
  report(4, 10);
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u) << "at 250 ms, then the last piece at once; a clock gone back: none";
  EXPECT_EQ(events[0].payload.dump(), R"({"vorle_id":")" + hex(id) + R"(","done":3,"total":10})");
  EXPECT_EQ(events[1].payload["done"], 10);
}

TEST_F(CommandsTest, AddPathsSkipsWhatIsNeverSharedAndRefusesBrennoaksOwnData) {
  auto row = own_vorle("Drop");
  auto outside = dir.path() / "outside";
  fs::create_directories(outside);
  // A marker that belongs to no vorle. The drop below asks for "replace", so copying this file
  // would overwrite the vorle's own marker and the folder would no longer name its vorle.
  std::ofstream(outside / ".brennoak-drive") << "not the vorle's";
  std::ofstream(outside / "Thumbs.db") << "thumbs";
  std::ofstream(outside / ".DS_Store") << "finder";
  std::ofstream(outside / "a.txt") << "abc";
  std::ofstream(outside / "b.txt") << "b";
  // Names never shared are left out of a drop, as out of a copied folder; the rest is copied.
  Json args = {{"vorleId", hex(row.vorle_id)},
               {"paths", {(outside / ".brennoak-drive").string(), (outside / "Thumbs.db").string(),
                          (outside / "b.txt").string(), (outside / ".DS_Store").string()}},
               {"onConflict", "replace"}};
  auto skipped = call("add_paths", args);
  ASSERT_TRUE(skipped) << skipped.error();
  // The skipped names are not reported; the answer is the same as for a drop in which everything
  // was copied.
  EXPECT_EQ(skipped->dump(), R"({"kind":"copied"})");
  EXPECT_TRUE(core::drive_marker_names(row.root_path, row.vorle_id)) << "the marker stays";
  EXPECT_TRUE(fs::exists(row.root_path / "b.txt"));
  EXPECT_FALSE(fs::exists(row.root_path / "Thumbs.db"));
  EXPECT_FALSE(fs::exists(row.root_path / ".DS_Store"));
  // A drop of the data folder itself is refused with that reason. It lies beside the home folder
  // and does not contain the vorle, so the other refusal does not apply to it.
  EXPECT_EQ(error_of("add_paths", {{"vorleId", hex(row.vorle_id)}, {"paths", {data.string()}}}),
            data.string() + " cannot be copied: it is Brennoak's data folder");
  // A folder holding the vorle (the home folder) is on the vorle, though it holds the data too.
  for (const auto& holder : {home, dir.path()}) {
    EXPECT_EQ(error_of("add_paths", {{"vorleId", hex(row.vorle_id)}, {"paths", {holder.string()}}}),
              holder.string() + " cannot be copied: it is already on the vorle");
  }

  app.clear_events();
  auto copied = call("add_paths", {{"vorleId", hex(row.vorle_id)},
                                   {"paths", {(outside / "a.txt").string()}}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->dump(), R"({"kind":"copied"})");
  EXPECT_EQ(events().back(), "vorle-changed");
  auto again = call("add_paths", {{"vorleId", hex(row.vorle_id)},
                                  {"paths", {(outside / "a.txt").string()}}});
  // Without an `onConflict` answer, a name that is taken copies nothing over it and comes back as
  // a question that lists the names.
  EXPECT_EQ(again->dump(), R"({"kind":"already_there","names":["a.txt"]})");
  // A folder named with a trailing "/" is the folder: it is copied, and asked about by its name.
  fs::create_directories(outside / "Docs");
  std::ofstream(outside / "Docs" / "d.txt") << "d";
  // A path that ends in "/" has an empty last part in std::filesystem, so taking the name straight
  // from it would give none. One slash is tried here and two below.
  auto slashed = call("add_paths", {{"vorleId", hex(row.vorle_id)},
                                    {"paths", {(outside / "Docs").string() + "/"}}});
  ASSERT_TRUE(slashed) << slashed.error();
  EXPECT_EQ(slashed->dump(), R"({"kind":"copied"})");
  EXPECT_TRUE(fs::exists(row.root_path / "Docs" / "d.txt"));
  auto slashed_again = call("add_paths", {{"vorleId", hex(row.vorle_id)},
                                          {"paths", {(outside / "Docs").string() + "//"}}});
  EXPECT_EQ(slashed_again->dump(), R"({"kind":"already_there","names":["Docs"]})");
  // The answer is matched exactly, so "Replace" is not "replace". It is checked even when there
  // are no paths to copy.
  EXPECT_EQ(error_of("add_paths", {{"vorleId", hex(row.vorle_id)},
                                   {"paths", Json::array()},
                                   {"onConflict", "Replace"}}),
            "That answer is not one of the choices.");
}

TEST_F(CommandsTest, LinkPathsStoresAllOrNothing) {
  auto row = own_vorle("Links");
  auto outside = dir.path() / "outside";
  fs::create_directories(outside / "Docs");
  std::ofstream(outside / "b.txt") << "b";
  fs::create_symlink(outside / "b.txt", outside / "link");
  Json args = {{"vorleId", hex(row.vorle_id)},
               {"paths", {(outside / "Docs").string(), (outside / "link").string()}}};
  // "Docs" comes first and could be linked, but the symbolic link after it refuses the whole
  // request; the next check finds that "Docs" was not stored either.
  EXPECT_EQ(error_of("link_paths", args),
            (outside / "link").string() +
                " is a shortcut (a symbolic link); share what it points to instead");
  EXPECT_TRUE(store->linked_entries(row.vorle_id)->empty());
  auto serving = std::make_shared<LinkedServing>();
  {
    std::lock_guard lock(st->serving_mu);
    st->serving[row.vorle_id] = ServingSlot{ServingSlot::On{serving}};
  }
  ASSERT_TRUE(call("link_paths", {{"vorleId", hex(row.vorle_id)},
                                  {"paths", {(outside / "Docs").string(), (outside / "b.txt").string()}}}));
  EXPECT_EQ(store->linked_entries(row.vorle_id)->size(), 2u);
  // Two paths linked in one request give the running sharing one notice, not one for each path.
  EXPECT_EQ(serving->notices.load(), 1);
}

TEST_F(CommandsTest, RemoveEntryLeavesWhatIsNoEntryAloneAndWaitsForABusyVorle) {
  auto row = own_vorle("Entries");
  std::ofstream(row.root_path / "a.txt") << "a";
  // A folder with the name of an unfinished copy. Like the marker it lies in the vorle's folder
  // without being an entry, so the page is told that it is not there and it stays on the disk.
  fs::create_directories(row.root_path / ".brennoak-copying-0");
  for (const char* name : {".brennoak-drive", ".brennoak-copying-0"}) {
    EXPECT_EQ(error_of("remove_entry", {{"vorleId", hex(row.vorle_id)}, {"name", name}}),
              std::string(name) + " is not on the vorle");
  }
  EXPECT_TRUE(fs::exists(row.root_path / ".brennoak-drive"));
  EXPECT_TRUE(fs::exists(row.root_path / ".brennoak-copying-0"));
  {
    std::lock_guard lock(st->serving_mu);
    st->serving[row.vorle_id] = ServingSlot{ServingSlot::Busy{busy::kMovingIn}};
  }
  // The name is a real entry this time, so the refusal comes from the busy slot alone. Once the
  // slot is erased, the same request succeeds.
  EXPECT_EQ(error_of("remove_entry", {{"vorleId", hex(row.vorle_id)}, {"name", "a.txt"}}),
            busy::kBusy);
  {
    std::lock_guard lock(st->serving_mu);
    st->serving.erase(row.vorle_id);
  }
  ASSERT_TRUE(call("remove_entry", {{"vorleId", hex(row.vorle_id)}, {"name", "a.txt"}}));
  EXPECT_FALSE(fs::exists(row.root_path / "a.txt"));
}

TEST_F(CommandsTest, RenameMovesTheFolderAndNeverOntoSomethingInTheWay) {
  auto row = own_vorle("Old");
  ASSERT_TRUE(drive::add_bookmarks(row.root_path, row.name));
  auto r = call("rename", {{"vorleId", hex(row.vorle_id)}, {"name", "New"}});
  ASSERT_TRUE(r) << r.error();
  auto moved = *store->owned_vorle(row.vorle_id);
  EXPECT_EQ(moved->name, "New");
  EXPECT_EQ(moved->root_path, home / "Brennoak" / "New");
  EXPECT_TRUE(core::drive_marker_names(moved->root_path, row.vorle_id));
  EXPECT_TRUE(drive::has_bookmark(moved->root_path));
  // `row` is the copy made before the renaming, so its path still names the old folder, whose
  // bookmark must be gone.
  EXPECT_FALSE(drive::has_bookmark(row.root_path));
  // "sharing-changed" stands at both ends: once when the renaming begins and once after the list
  // and the mounts were told.
  EXPECT_EQ(events(), (std::vector<std::string>{"sharing-changed", "vorles-changed",
                                                "mount-changed", "sharing-changed"}));
  // A dangling link at the wanted name is in the way too.
  fs::create_symlink(dir.path() / "nowhere", home / "Brennoak" / "Else");
  ASSERT_TRUE(call("rename", {{"vorleId", hex(row.vorle_id)}, {"name", "Else"}}));
  // The link's target does not exist, so a check that follows links would call the name free. The
  // folder takes "Else (2)" instead, and the link is left as it was.
  EXPECT_EQ((*store->owned_vorle(row.vorle_id))->root_path, home / "Brennoak" / "Else (2)");
  EXPECT_TRUE(fs::is_symlink(home / "Brennoak" / "Else"));
  std::lock_guard lock(st->serving_mu);
  EXPECT_FALSE(st->serving.contains(row.vorle_id)) << "given back";
}

TEST_F(CommandsTest, TheFirstVorleMovesIntoItsOwnFolder) {
  // The older layout: the first vorle's folder is the Brennoak folder itself.
  auto row = owned_row(new_vorle_id());
  row.name = "First";
  row.root_path = home / "Brennoak";
  fs::create_directories(row.root_path);
  std::ofstream(row.root_path / "a.txt") << "a";
  ASSERT_TRUE(core::write_drive_marker(row.root_path, row.vorle_id));
  ASSERT_TRUE(store->add_owned_vorle(row));
  // Called as a task of its own and not through a command, so the test waits for it with
  // `block_on`.
  auto moved = rt->block_on(move_first_vorle_in(app));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::exists(home / "Brennoak" / "First" / "a.txt"));
  EXPECT_EQ((*store->owned_vorle(row.vorle_id))->root_path, home / "Brennoak" / "First");
  // A folder cannot be renamed to a place inside itself, so the move needs a name outside it for a
  // while. That name must not be left over afterwards.
  EXPECT_FALSE(fs::exists(home / ".Brennoak-moving"));
}

TEST_F(CommandsTest, AFailedMoveOfTheFirstVorlePutsTheFolderBack) {
  auto row = owned_row(new_vorle_id());
  row.name = "First";
  row.root_path = home / "Brennoak";
  fs::create_directories(row.root_path);
  std::ofstream(row.root_path / "a.txt") << "a";
  ASSERT_TRUE(core::write_drive_marker(row.root_path, row.vorle_id));
  ASSERT_TRUE(store->add_owned_vorle(row));
  // The database cannot be written: the row cannot take the new place.
  core::store::testing::RawDb raw(data / "state.sqlite");
  // The trigger refuses changes of `root_path` and nothing else. Reading still works, so the move
  // gets as far as writing the new place and has to undo what it did on the disk.
  raw.exec("CREATE TRIGGER no_moves BEFORE UPDATE OF root_path ON owned_vorles "
           "BEGIN SELECT RAISE(ABORT, 'read only'); END");
  auto moved = rt->block_on(move_first_vorle_in(app));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), words::kDatabaseWords);
  EXPECT_TRUE(fs::exists(home / "Brennoak" / "a.txt")) << "the files are back";
  EXPECT_TRUE(core::drive_marker_names(home / "Brennoak", row.vorle_id));
  EXPECT_FALSE(fs::exists(home / ".Brennoak-moving"));
  // The place meant for the files is gone as well, so a later try starts from the same layout as
  // this one did.
  EXPECT_FALSE(fs::exists(home / "Brennoak" / "First"));
}

TEST_F(CommandsTest, ChoosingKeepsOnlyLocalTextPaths) {
  std::string not_text = "/home/ann/";
  // The byte 0xff does not occur in UTF-8, so this path cannot be passed to the page as JSON text.
  not_text.push_back(static_cast<char>(0xff));
  not_text += ".txt";
  app.push_chooser_answer({"/home/ann/a.txt", "relative/b.txt", not_text, "/home/ann/c"});
  auto picked = call("choose_for_vorle", {{"pick", "files"}});
  ASSERT_TRUE(picked) << picked.error();
  // The relative path and the one that is no text are dropped, and the others keep their order;
  // one bad path does not spoil the choice.
  EXPECT_EQ(picked->get<std::vector<std::string>>(),
            (std::vector<std::string>{"/home/ann/a.txt", "/home/ann/c"}));
  // The single queued answer was used up by the call before, so the chooser now has none.
  EXPECT_EQ(call("choose_for_vorle", {{"pick", "folders"}})->dump(), "[]") << "cancelled";
  EXPECT_FALSE(call("choose_for_vorle", {{"pick", "photos"}}));
}

TEST_F(CommandsTest, ANewLinkGivesTheVorleANewId) {
  // Made by the command and not by `own_vorle`, so the vorle has a signing key in the store.
  auto made = call("new_vorle", {{"name", "Linked"}});
  ASSERT_TRUE(made) << made.error();
  auto old_id = *windows::parse_vorle_id(made->get<std::string>());
  app.clear_events();
  auto changed = call("new_link", {{"vorleId", made->get<std::string>()}});
  ASSERT_TRUE(changed) << changed.error();
  auto new_id = *windows::parse_vorle_id(changed->get<std::string>());
  EXPECT_NE(new_id, old_id);
  // The id is the vorle's key in the database, so the old row is gone and the new id finds one.
  // The marker in the folder has to name the new id too, or the folder would no longer be taken
  // for this vorle's.
  EXPECT_FALSE(*store->owned_vorle(old_id));
  auto row = *store->owned_vorle(new_id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(core::drive_marker_names(row->root_path, new_id));
  EXPECT_EQ(events(), (std::vector<std::string>{"sharing-changed", "sharing-changed",
                                                "vorles-changed"}));
}

// A key store that fails while a vorle is removed or gets a new link is told in its fixed words,
// never as the store's raw text.
TEST_F(CommandsTest, RemoveAndNewLinkTellAKeyStoreFailureInItsWords) {
  // Kept under its own type as well, because `secrets` has the type of the interface and the
  // faults are set on the memory store.
  auto memory = std::make_shared<core::MemorySecretStore>();
  secrets = memory;
  auto made = call("new_vorle", {{"name", "Keys"}});
  ASSERT_TRUE(made) << made.error();
  const auto failure = core::SecretStoreError::unavailable("Secret Service", "locked");
  core::MemorySecretStore::Faults faults;
  faults.fail_set = failure;
  // Set after the vorle was made, since making one stores a key and would have failed with this
  // fault.
  memory->set_faults(faults);
  EXPECT_EQ(error_of("new_link", {{"vorleId", made->get<std::string>()}}), words::kKeyStoreWords);
  // Cleared first, so that just one operation fails at a time: storing for the new link, deleting
  // for the removal. The refused new link leaves the old id valid, which the removal below relies
  // on.
  faults = {};
  faults.fail_delete = failure;
  memory->set_faults(faults);
  EXPECT_EQ(error_of("remove", {{"vorleId", made->get<std::string>()}}), words::kKeyStoreWords);
}

// A database that refuses the change while a vorle is removed or gets a new link is told in its
// fixed words; the vorle stays as it was, with its old id, and is no longer busy.
TEST_F(CommandsTest, RemoveAndNewLinkTellADatabaseFailureInItsWords) {
  auto made = call("new_vorle", {{"name", "Records"}});
  ASSERT_TRUE(made) << made.error();
  auto id = *windows::parse_vorle_id(made->get<std::string>());
  // Read beforehand, so that the folder can be checked whatever happens to the row.
  auto folder = (*store->owned_vorle(id))->root_path;
  core::store::testing::RawDb raw(data / "state.sqlite");
  // Marking it as being removed, and retiring its old id, are refused.
  raw.exec("CREATE TRIGGER no_removing BEFORE UPDATE ON owned_vorles "
           "BEGIN SELECT RAISE(ABORT, 'read only'); END;"
           "CREATE TRIGGER no_retiring BEFORE INSERT ON retired_vorles "
           "BEGIN SELECT RAISE(ABORT, 'read only'); END");
  // Both commands run on the same vorle in turn. The second can use the old id because the first
  // changed nothing.
  for (const char* command : {"new_link", "remove"}) {
    EXPECT_EQ(error_of(command, {{"vorleId", made->get<std::string>()}}), words::kDatabaseWords)
        << command;
    auto row = store->owned_vorle(id);
    // The first test is whether the read worked, the second whether the row is there.
    ASSERT_TRUE(row && *row) << command;
    EXPECT_TRUE(fs::exists(folder / ".brennoak-drive")) << command;
    EXPECT_FALSE(busy::is_busy(*st, id)) << command;
  }
  EXPECT_EQ(store->list_owned_vorles()->size(), 1u);
}

TEST_F(CommandsTest, TheReadersCommandsAnswerThroughTheDispatcher) {
  auto row = own_vorle("Shared");
  auto id = hex(row.vorle_id);
  auto listed = call("readers", {{"vorleId", id}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(), "[]");
  EXPECT_EQ(error_of("readers", {{"vorleId", "x"}}), "not a vorle id");

  app.clear_events();
  // 63 characters, one short of the 64 hexadecimal digits of a full key. The page is told that the
  // line is gone, not that its argument was wrong.
  EXPECT_EQ(error_of("remove_readers", {{"vorleId", id}, {"reader", std::string(63, 'a')}}),
            "That line is not there any more.");
  EXPECT_TRUE(app.events().empty()) << "a malformed reader changes nothing";
  // Without `reader` the request is valid, and it succeeds although the list is empty. The event
  // is sent all the same and carries the vorle's id.
  auto removed = call("remove_readers", {{"vorleId", id}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->is_null());
  auto recorded = app.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].event, "readers-changed");
  EXPECT_EQ(recorded[0].payload.dump(), "{\"vorle_id\":\"" + id + "\"}");
}

}  // namespace
}  // namespace brennoak::app::commands
