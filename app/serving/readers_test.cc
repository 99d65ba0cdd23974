/*
 * Tests the list of readers, the command that removes them and the intake of sealed reports, with
 * the store of ServingFixture. Most tests put reports straight into the store and compare the JSON
 * rows; the last one seals reports and sends them through a channel to keep_reports. Lists and
 * reports use the fixed time kNow, except where readers_command is called, which reads the system
 * clock.
 */
#include <gtest/gtest.h>

#include "app/serving/serving.h"
#include "app/serving/test_fixture.h"
#include "core/report/report.h"
#include "core/shown_text/shown_text.h"

namespace brennoak::app::serving {
namespace {

using core::store::testing::new_vorle_id;
using core::store::testing::owned_row;
using core::store::testing::record_of;
using testing::ServingFixture;

// Larger than the 7,776,000,000 ms of the 90 days, so small offsets and even that whole span can
// be taken off without going below 0.
constexpr std::uint64_t kNow = 100'000'000'000ULL;

core::SigningKey reader_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return core::SigningKey::from_seed(seed);
}

struct ReadersTest : ServingFixture {
  core::VorleId id = new_vorle_id();
  ReadersTest() { EXPECT_TRUE(store->add_owned_vorle(owned_row(id))); }

  // Stores a report without sealing it. The reader's id is the byte fill 32 times over, so each
  // fill stands for one reader.
  core::store::ReaderId put(std::uint8_t fill, core::Report r, std::uint64_t at = kNow) {
    core::store::ReaderId reader{};
    reader.fill(fill);
    EXPECT_TRUE(store->put_reader_report(id, reader, r, at));
    return reader;
  }
  nlohmann::ordered_json rows() {
    auto r = readers_rows(*store, id, kNow);
    EXPECT_TRUE(r.has_value());
    return r ? *r : nlohmann::ordered_json();
  }
};

TEST_F(ReadersTest, WhatEachReaderHasFollowsItsStateAndTheBaseVersion) {
  ASSERT_TRUE(store->record_signed_version(record_of(id, 8), false));
  auto report = [](core::ReportState s, std::uint64_t seq, bool everything) {
    core::Report r;
    r.counter = 1;
    r.seq = seq;
    r.state = s;
    r.everything = everything;
    return r;
  };
  using S = core::ReportState;
  // Each report is received one millisecond before the previous one. As the rows come newest
  // first, reader 1 is list[0] and reader 6 is list[5]; reader 7 is in the forgotten state and
  // gets no row, which leaves six.
  put(1, report(S::downloading(0), 8, false), kNow - 1);
  put(2, report(S::waiting(core::WaitReason::NoRoom), 8, true), kNow - 2);
  put(3, report(S::paused(), 8, true), kNow - 3);
  put(4, report(S::up_to_date(), 7, true), kNow - 4);
  put(5, report(S::up_to_date(), 8, true), kNow - 5);
  put(6, report(S::up_to_date(), 8, false), kNow - 6);
  put(7, report(S::forgotten(), 8, true), kNow - 7);
  auto list = rows();
  ASSERT_EQ(list.size(), 6u) << list.dump();
  struct Want {
    const char* has;
    nlohmann::ordered_json percent, reason;
    bool everything;
  } want[] = {{"downloading", 0, nullptr, false}, {"waiting", nullptr, "no_room", true},
              {"paused", nullptr, nullptr, true},  {"older", nullptr, nullptr, true},
              {"all", nullptr, nullptr, true},     {"what_it_chose", nullptr, nullptr, false}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(list[i]["has"], want[i].has) << i;
    // Reader 1 is at 0 percent, which must arrive as the number 0 and not as null.
    EXPECT_EQ(list[i]["percent"], want[i].percent) << i;
    EXPECT_EQ(list[i]["reason"], want[i].reason) << i;
    EXPECT_EQ(list[i]["everything"], want[i].everything) << i;
  }
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  EXPECT_EQ(list[0]["reader"], ones);
  EXPECT_EQ(list[0]["kind"], "linux");
  EXPECT_TRUE(list[0]["name"].is_null());
  std::vector<std::string> keys;
  // The order is checked too: ordered_json keeps the keys as they were put in.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"reader", "kind", "name", "has", "everything", "percent",
                                            "reason", "first_ms", "received_ms"}));

  // The same seq on a partial base: "so_far".
  ASSERT_TRUE(store->record_signed_version(record_of(id, 9), true));
  // Received at kNow, later than the others, so this line is the first in the list.
  put(8, report(S::up_to_date(), 9, true), kNow);
  EXPECT_EQ(rows()[0]["has"], "so_far");
}

TEST_F(ReadersTest, ANameIsListedAndAVorleNotOwnedHasNoLines) {
  core::Report r;
  r.counter = 1;
  r.name = "Ann's laptop";
  put(1, r);
  auto list = rows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], core::shown_text("Ann's laptop"));
  // A vorle the store does not own gives an empty list, not an error.
  auto other = readers_rows(*store, new_vorle_id(), kNow);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(ReadersTest, RemovingReadersHidesLinesAndAMalformedReaderChangesNothing) {
  core::Report r;
  r.counter = 1;
  auto a = put(1, r);
  put(2, r);
  std::string hex = id.to_hex();
  // The three bad calls are an unreadable vorle id, a reader one digit short, and a reader of the
  // right length ending in a letter that is no hex digit.
  struct Bad {
    nlohmann::json args;
    std::string answer;
  } bad[] = {{{{"vorleId", "zz"}}, "not a vorle id"},
             {{{"vorleId", hex}, {"reader", std::string(63, 'a')}}, kLineGone},
             {{{"vorleId", hex}, {"reader", std::string(63, 'a') + "g"}}, kLineGone}};
  for (const auto& b : bad) {
    auto answer = rt->block_on(remove_readers_command(app, b.args));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), b.answer);
  }
  // A refused call may neither send an event nor touch the lines; if a bad reader were taken for
  // none, both lines would be gone.
  EXPECT_EQ(count("readers-changed"), 0u);
  EXPECT_EQ(rows().size(), 2u);

  auto one = rt->block_on(remove_readers_command(app, {{"vorleId", hex}, {"reader", encoding::to_hex(a)}}));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->is_null());
  EXPECT_EQ(rows().size(), 1u);
  // An explicit null hides all that is left, here the line of reader 2.
  auto all = rt->block_on(remove_readers_command(app, {{"vorleId", hex}, {"reader", nullptr}}));
  ASSERT_TRUE(all);
  EXPECT_TRUE(rows().empty());
  auto listed = rt->block_on(readers_command(app, {{"vorleId", hex}}));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto events = app.events();
  ASSERT_EQ(count("readers-changed"), 2u);
  EXPECT_EQ(events.back().payload, nlohmann::json({{"vorle_id", hex}}));
}

TEST_F(ServingFixture, AReadersReportsStoreOnceAndAnOlderCounterChangesNothing) {
  auto id = make_vorle();
  auto row = *store->owned_vorle(id);
  auto keys = core::vorle_node_key(*store, *secrets, *row);
  ASSERT_TRUE(keys);
  auto [tx, rx] = runtime::channel<core::share::SealedReport>(32);
  auto reader = reader_key(3);
  // The higher counter is sent first, so 4 arrives after 5 and must not replace it.
  for (std::uint64_t counter : {5u, 4u}) {
    core::Report r;
    r.counter = counter;
    r.seq = counter;
    auto sealed = core::seal_report(r, reader, id, keys->vorle_key);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(tx.try_send(*sealed).has_value());
  }
  // These 40 bytes are no sealed report; keep_reports has to pass over them and go on.
  ASSERT_TRUE(tx.try_send(std::vector<std::uint8_t>(40, 1)).has_value());
  { auto drop = std::move(tx); }
  auto clock = std::make_shared<core::share::ManualClock>(kNow);
  // The sender was dropped above, so the queue ends after its three messages and block_on can
  // return; with a sender left it would go on waiting.
  rt->block_on(keep_reports(std::move(rx), store, id, keys->vorle_key, app, clock));
  // Of the three messages one is stored, so there is one event.
  EXPECT_EQ(count("readers-changed"), 1u);
  auto lines = store->reader_reports(id, kNow);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].counter, 5u);
}

}  // namespace
}  // namespace brennoak::app::serving
