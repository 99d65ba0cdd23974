/*
 * Runs the steps against a real state database in a temporary folder: rows go in through the
 * store, a step is called, and its result or JSON is compared. The forgetting test passes its own
 * key opener and forget function, to count how often the work is reached. The form tests at the
 * end need no database.
 */
#include "app/receiving/steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::receiving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::store::testing::joined_row;
using core::store::testing::new_vorle_id;
using core::store::testing::owned_row;

// The members build on each other in the order declared: the folder, the path in it, the database
// at that path. Moving one up would use a member not yet made.
struct StepsTest : ::testing::Test {
  testing::TempDir dir;
  fs::path data = dir.path() / "data";
  std::shared_ptr<core::store::StateStore> store = *core::store::open_state_database(data);

  core::store::ReaderId reader(std::uint8_t fill) {
    core::store::ReaderId id{};
    id.fill(fill);
    return id;
  }
  // A failed ASSERT in this helper leaves only the helper; the test that called it runs on.
  void report(const core::VorleId& id, std::uint8_t who, core::ReportState state,
              std::uint64_t seq, bool everything, std::uint64_t at_ms) {
    core::Report r;
    r.counter = 1;
    r.seq = seq;
    r.state = state;
    r.everything = everything;
    r.name = "Ann";
    ASSERT_TRUE(store->put_reader_report(id, reader(who), r, at_ms));
  }
};

TEST_F(StepsTest, ReadersRowsSayWhatEachReaderHas) {
  auto row = owned_row(new_vorle_id());
  row.last_signed_seq = 5;
  // The record matters as much as the number: without it readers_step has no current number, and
  // the up-to-date rows for 5 would read "older".
  row.latest_record = core::store::testing::record_of(row.vorle_id, 5);
  ASSERT_TRUE(store->add_owned_vorle(row));
  // Day 100, so that taking 91 days off the unsigned time stays above zero.
  const std::uint64_t now = 100ull * 24 * 3600 * 1000;
  using S = core::ReportState;
  report(row.vorle_id, 1, S::downloading(42), 5, true, now - 1);
  report(row.vorle_id, 2, S::up_to_date(), 4, true, now - 2);  // older, though everything
  report(row.vorle_id, 3, S::up_to_date(), 5, true, now - 3);
  report(row.vorle_id, 4, S::up_to_date(), 5, false, now - 4);
  report(row.vorle_id, 5, S::waiting(core::WaitReason::NoRoom), 5, true, now - 5);
  report(row.vorle_id, 6, S::paused(), 5, true, now - 6);
  report(row.vorle_id, 7, S::forgotten(), 5, true, now - 7);
  // Reader 8 reported 91 days ago and is absent from the expected rows, as is reader 7, who forgot
  // the vorle.
  report(row.vorle_id, 8, S::up_to_date(), 5, true, now - 91ull * 24 * 3600 * 1000);
  auto rows = readers_step(*store, row.vorle_id, now);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> has;
  for (const auto& r : *rows) has.push_back(r["has"]);
  EXPECT_EQ(has, (std::vector<std::string>{"downloading", "older", "all", "what_it_chose",
                                           "waiting", "paused"}));
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  // Compares the dumped text, so a renamed, added or moved key fails too; ordered JSON keeps the
  // order of insertion.
  EXPECT_EQ((*rows)[0].dump(),
            R"({"reader":")" + ones +
                R"(","kind":"linux","name":"Ann","has":"downloading","everything":true,"percent":42,"reason":null,"first_ms":)" +
                std::to_string(now - 1) + R"(,"received_ms":)" + std::to_string(now - 1) + "}")
      << "the form";
  EXPECT_EQ((*rows)[4]["reason"], "no_room");
}

TEST_F(StepsTest, ReceivedContentsWithoutAListing) {
  auto row = joined_row(new_vorle_id());
  ASSERT_TRUE(store->add_joined_vorle(row));
  ASSERT_TRUE(store->set_left_out(row.vorle_id, {"Photos/2024", "Music"}));
  // With no listing, "Photos/2024" shows at the top under its full name, and asking inside
  // "Photos" further down gives nothing.
  auto top = received_contents_step(*store, row.vorle_id, std::nullopt, nullptr);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ((*top)["known"], false);
  ASSERT_EQ((*top)["entries"].size(), 2u);
  EXPECT_EQ((*top)["entries"][0]["name"], "Music") << "equal sizes by name";
  EXPECT_EQ((*top)["entries"][1]["name"], "Photos/2024");
  EXPECT_EQ((*top)["entries"][1]["tick"], "off");
  EXPECT_EQ((*top)["entries"][1]["on_vorle"], false);
  auto inside = received_contents_step(*store, row.vorle_id, std::string("Photos"), nullptr);
  EXPECT_TRUE((*inside)["entries"].empty());
}

TEST_F(StepsTest, ForgettingWaitsOnceForTheDownloadLockAndAlwaysLetsItGo) {
  auto row = joined_row(new_vorle_id());
  ASSERT_TRUE(store->add_joined_vorle(row));
  int forgets = 0;
  ForgetReceived forget = [&](core::store::StateStore&, core::SecretStore&, const core::VorleId&,
                              const fs::path&, core::LockFile&) -> std::expected<void, AppError> {
    ++forgets;
    return {};
  };
  OpenKeys keys = [](core::store::StateStore&, const fs::path&)
      -> std::expected<std::shared_ptr<core::SecretStore>, AppError> {
    return std::make_shared<core::MemorySecretStore>();
  };
  {
    // Holds the lock for the whole call, so both tries fail; the 50 ms measured below show that
    // the step paused between them.
    brennoak::testing::LockHolder other(core::download_lock_path(data, row.vorle_id));
    auto began = std::chrono::steady_clock::now();
    auto r = forget_step(data, *store, row.vorle_id, std::nullopt, keys, forget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kDownloadedElsewhere);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
    EXPECT_EQ(forgets, 0);
  }
  OpenKeys broken = [](core::store::StateStore&, const fs::path&)
      -> std::expected<std::shared_ptr<core::SecretStore>, AppError> {
    return std::unexpected(AppError("no keys", Words::KeyStore));
  };
  ASSERT_FALSE(forget_step(data, *store, row.vorle_id, std::nullopt, broken, forget));
  // The lock can be taken here only if forget_step let go of it when the keys failed.
  auto free_again = core::try_lock_file(core::download_lock_path(data, row.vorle_id));
  ASSERT_TRUE(free_again);
  EXPECT_TRUE(free_again->has_value()) << "the lock was let go after the keys failed";
  // The test's own lock has to go first, or the forget below would find it taken.
  free_again->reset();
  EXPECT_TRUE(forget_step(data, *store, row.vorle_id, std::nullopt, keys, forget));
  EXPECT_EQ(forgets, 1);
}

TEST_F(StepsTest, ThePreviewsRoomComesFromTheNearestExistingFolder) {
  // None of these three folders exists, so the step climbs to the temporary folder, the one asked
  // about next.
  auto deep = dir.path() / "not" / "yet" / "there";
  auto room = preview_room_step(*store, data, deep);
  ASSERT_TRUE(room) << room.error().message();
  auto here = preview_room_step(*store, data, dir.path());
  ASSERT_TRUE(here);
  // Free space can change between the two readings, so 1 GiB either way is allowed. It is added to
  // one side, since subtracting unsigned numbers could wrap.
  EXPECT_GT(*room + (1ull << 30), *here);
  EXPECT_LT(*room, *here + (1ull << 30)) << "the same disk";
}

TEST_F(StepsTest, PausingAVorleThatIsNotReceivedHere) {
  auto r = pause_received_step(*store, new_vorle_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this vorle is not in the database");
}

TEST(PreviewForms, SavedLinesShowTwoHundredAndCountEveryFile) {
  std::vector<SavedLine> lines;
  for (int i = 0; i < 250; ++i) lines.push_back({"a" + std::to_string(i), "b" + std::to_string(i), 2});
  auto j = serialize_saved_lines(lines);
  EXPECT_EQ(j["lines"].size(), 200u);
  EXPECT_EQ(j["more"], 50);
  EXPECT_EQ(j["files"], 500);
  EXPECT_EQ(j["lines"][0].dump(), R"({"path":"a0","saved_as":"b0","files":2})");
  EXPECT_EQ(serialize_preview_entries({}).dump(), "[]");
  EXPECT_EQ(serialize_preview_entries({{"Photos/2024", "2024", true, 3, 10, 4}}).dump(),
            R"([{"name":"Photos/2024","shown":"2024","is_dir":true,"files":3,"bytes":10,"to_write":4}])");
}

}  // namespace
}  // namespace brennoak::app::receiving
