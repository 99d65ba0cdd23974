// The send budget's rules: what a stream may hold given its connection's, and the empty blocks
// it keeps for staging; and the endpoint's counts of what its streams take.
#include "platform/peer/send_budget.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <vector>

#include "platform/peer/quic_endpoint.h"

namespace brennoak::peer::quic {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

TransportConfig config() {
  TransportConfig t;
  t.send_buffer = 16 * MiB;
  t.connection_send_buffer = 4 * MiB;
  t.stream_send_floor = 128 * KiB;
  return t;
}

// However many streams write and whatever they hold, the streams together stay within the
// connection's budget plus one floor each, and each keeps at least its floor.
TEST(SendBudgetTest, StreamsShareTheConnectionBudgetAndEachKeepsItsFloor) {
  const auto t = config();
  struct Case {
    std::uint64_t held, connection_held, writers, cap;
  };
  const Case cases[] = {
      {0, 0, 1, 4 * MiB},                  // alone: all of the budget
      {0, 0, 4, 1 * MiB},                  // four at once: a quarter each
      {1 * MiB, 2 * MiB, 2, 2 * MiB},      // its held plus half of what is free
      {0, 4 * MiB, 1, 128 * KiB},          // the others took it all: the floor
      {3 * MiB, 5 * MiB, 1, 3 * MiB},      // over the budget: no more than it holds
      {100 * KiB, 8 * MiB, 3, 128 * KiB},  // a stalled one keeps its floor
  };
  for (const auto& c : cases)
    EXPECT_EQ(stream_send_cap(t, c.held, {c.connection_held, c.writers}, {c.connection_held, 1}), c.cap)
        << c.held << " held of " << c.connection_held << " by " << c.writers;

  auto big = t;
  big.connection_send_buffer = 64 * MiB;
  big.endpoint_send_buffer = 64 * MiB;
  EXPECT_EQ(stream_send_cap(big, 0, {0, 1}, {0, 1}), 16 * MiB);  // never more than a stream's buffer

  // Eight streams that take their limits one after another, each counting the others' limits,
  // add up to no more than the budget plus their floors.
  std::uint64_t reserved = 0;
  for (int i = 0; i < 8; ++i) reserved += stream_send_cap(t, 0, {reserved, 8u - i}, {reserved, 8u - i});
  EXPECT_LE(reserved, t.connection_send_buffer + 8 * t.stream_send_floor);
}

// Many connections, each well within its own budget, together keep no more than the endpoint's
// budget plus a floor for each stream: a busy owner's readers share one budget.
TEST(SendBudgetTest, ConnectionsTogetherStayWithinTheEndpointBudget) {
  auto t = config();
  t.endpoint_send_buffer = 16 * MiB;
  constexpr int kConnections = 32, kStreams = 8;
  std::vector<std::uint64_t> per_connection(kConnections, 0);
  std::uint64_t endpoint = 0;
  // Stream after stream takes its limit, each counting what the others took.
  for (int s = 0; s < kStreams; ++s)
    for (int c = 0; c < kConnections; ++c) {
      std::uint64_t cap = stream_send_cap(t, 0, {per_connection[c], kStreams}, {endpoint, kStreams * kConnections});
      EXPECT_GE(cap, t.stream_send_floor);
      per_connection[c] += cap;
      endpoint += cap;
    }
  EXPECT_LE(endpoint, t.endpoint_send_buffer + kConnections * kStreams * t.stream_send_floor);
  // One stream alone on an idle endpoint may still fill its connection's budget.
  EXPECT_EQ(stream_send_cap(t, 0, {0, 1}, {0, 1}), t.connection_send_buffer);
  // When the others hold the endpoint's budget, a stream keeps only its floor, however free its
  // own connection is.
  EXPECT_EQ(stream_send_cap(t, 0, {0, 1}, {16 * MiB, 1}), t.stream_send_floor);
  EXPECT_EQ(stream_send_cap(t, 0, {0, 1}, {15 * MiB, 2}), 512 * KiB);
}

// A stream keeps no more than its peer lets it send and a floor beyond: a reader that stopped
// taking bytes holds its sender to the floor, however free the budgets are; a reader that
// grants room lets the budget's cap stand.
TEST(SendBudgetTest, AStreamHoldsNoMoreThanItsPeerLetsItSendAndAFloor) {
  const auto t = config();
  const std::uint64_t cap = stream_send_cap(t, 0, {0, 1}, {0, 1});
  ASSERT_EQ(cap, 4 * MiB);
  EXPECT_EQ(within_peer_window(t, cap, 0, 0), t.stream_send_floor);                      // stalled
  EXPECT_EQ(within_peer_window(t, cap, 256 * KiB, 0), 256 * KiB + t.stream_send_floor);  // acks due
  EXPECT_EQ(within_peer_window(t, cap, 0, 1 * MiB), 1 * MiB + t.stream_send_floor);
  EXPECT_EQ(within_peer_window(t, cap, 1 * MiB, 16 * MiB), cap);
}

// A stream whose reader takes nothing holds its floor and no more once its window is shut and
// its bytes in flight were acknowledged, and those bytes wait on the reader: 256 such streams
// (their floors together the whole endpoint budget) take none of the budgets, and a stream whose
// reader opens its window still gets its connection's budget, not only its floor. What a window
// lets go counts in full, and so does what is in flight.
TEST(SendBudgetTest, BytesHeldBackByTheReadersWindowTakeNoneOfTheBudget) {
  auto t = config();
  t.endpoint_send_buffer = 16 * MiB;
  t.stream_send_floor = 64 * KiB;
  const std::uint64_t stalled_holds = within_peer_window(t, stream_send_cap(t, 0, {0, 1}, {0, 1}), 0, 0);
  ASSERT_EQ(stalled_holds, t.stream_send_floor);
  std::uint64_t taken = 0;
  for (int i = 0; i < 256; ++i) taken += shared_part(t, stalled_holds, 0);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(stream_send_cap(t, 0, {0, 1}, {taken, 1}), t.connection_send_buffer);
  struct Case {
    std::uint64_t held, sendable, shared;
  };
  const Case cases[] = {
      {64 * KiB, 1 * MiB, 64 * KiB},            // an open window: all of it
      {1 * MiB + 64 * KiB, 1 * MiB, 1 * MiB},   // in flight to a reader that went quiet
      {1 * MiB, 0, 1 * MiB - 64 * KiB},         // held back, but past the floor
      {40 * KiB, 10 * KiB, 10 * KiB},
      {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shared_part(t, c.held, c.sendable), c.shared) << c.held << " held, " << c.sendable << " sendable";
}

// The endpoint keeps spare blocks for a quarter of its send budget: no more, whatever passed
// through it.
TEST(SendBudgetTest, SpareBlocksAreAQuarterOfTheEndpointBudget) {
  auto t = config();
  t.endpoint_send_buffer = 16 * MiB;
  EXPECT_EQ(spare_blocks_kept(t, 64 * KiB), 64u);
  t.endpoint_send_buffer = 1 * MiB;
  EXPECT_EQ(spare_blocks_kept(t, 64 * KiB), 4u);
  EXPECT_TRUE(budget_eased(3 * MiB, 4 * MiB));
  EXPECT_FALSE(budget_eased(3 * MiB + 1, 4 * MiB));
}

// A stream keeps spares for what staging used, but never more blocks than its room fills: an
// idle or stalled stream keeps none beyond its budget.
TEST(SendBudgetTest, StageSparesNeverPassTheRoomLeft) {
  constexpr std::size_t block = 64 * 1024;
  struct Case {
    std::size_t staged;
    std::uint64_t room;
    std::size_t want;
    bool stalled = false;
  };
  const Case cases[] = {
      {0, 16 * MiB, 4},              // nothing staged: the few to start with
      {10, 16 * MiB, 20},            // twice what was used
      {100, 16 * MiB, kStageSparesMax},
      {100, 256 * KiB, 4},           // the room fills four
      {100, 256 * KiB + 1, 5},       // and part of a fifth
      {3, 0, 0},                     // no room: none kept
      {3, 48 * KiB, 0, true},        // room below the floor behind a shut window: none kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(stage_spares_wanted(c.staged, c.room, block, c.stalled), c.want)
        << c.staged << " staged, room " << c.room << (c.stalled ? ", stalled" : "");
}

}  // namespace
// An operation counts its connection once and then only the streams it changes: the counts it
// keeps that way are those a count of every stream gives, whatever a stream did in between, on
// its connection and on the endpoint's totals beside another connection's.
TEST(SendCountTest, CountingAChangedStreamAgainMatchesCountingThemAll) {
  asio::io_context io;
  BindOptions opts(SecretKey::generate());
  opts.transport = config();
  auto ep = std::make_shared<QuicEndpoint>(io.get_executor(), opts);
  auto conn = [&] {
    auto c = std::make_shared<QuicConn>(ep.get(), ep->io);
    for (std::int64_t id = 0; id < 4; ++id) {
      auto st = std::make_shared<QuicStream>();
      st->id = id;
      c->streams[id] = st;
    }
    return c;
  };
  auto a = conn(), b = conn();
  auto& s = *a->streams.at(1);
  auto stage = [](QuicStream& st, std::uint64_t limit) {
    st.tx_open.store(true);
    st.tx_limit.store(limit);
  };
  stage(*b->streams.at(0), 3 * MiB);
  b->streams.at(2)->send_end = 200 * KiB;
  ep->recount(*b);
  const struct {
    const char* what;
    std::function<void(QuicStream&)> change;
  } steps[] = {
      {"writes under the lock", [](QuicStream& st) { st.send_end += 300 * KiB; }},
      {"opens staging", [&](QuicStream& st) { stage(st, 2 * MiB); }},
      {"sends some", [](QuicStream& st) { st.send_written += 100 * KiB; }},
      {"takes in what it staged", [](QuicStream& st) { st.send_end = 1 * MiB; }},
      {"is acknowledged", [](QuicStream& st) { st.send_acked = 100 * KiB; }},
      {"gets a lower limit", [](QuicStream& st) { st.tx_limit.store(1 * MiB); }},
      {"ends staging", [](QuicStream& st) { st.tx_open.store(false); }},
      {"opens staging again", [&](QuicStream& st) { stage(st, 3 * MiB); }},
      {"is stopped", [](QuicStream& st) { st.stopped_by_peer = true; }},
      {"ends staging, stopped", [](QuicStream& st) { st.tx_open.store(false); }},
      {"is reset", [](QuicStream& st) { st.reset_sent = true; }},
      {"closes", [](QuicStream& st) { st.closed = true; }},
  };
  ep->recount(*a);
  for (const auto& step : steps) {
    step.change(s);
    ep->recount(*a, s);
    const SendShare conn = a->counted_share, all = ep->counted_share;
    const std::uint64_t conn_held = a->counted_held, all_held = ep->counted_held;
    ep->recount(*a);
    EXPECT_EQ(conn.held, a->counted_share.held) << step.what;
    EXPECT_EQ(conn.writers, a->counted_share.writers) << step.what;
    EXPECT_EQ(conn_held, a->counted_held) << step.what;
    EXPECT_EQ(all.held, ep->counted_share.held) << step.what;
    EXPECT_EQ(all.writers, ep->counted_share.writers) << step.what;
    EXPECT_EQ(all_held, ep->counted_held) << step.what;
    EXPECT_EQ(ep->counted_share.held, a->counted_share.held + b->counted_share.held) << step.what;
    EXPECT_EQ(ep->counted_share.writers, a->counted_share.writers + b->counted_share.writers) << step.what;
    EXPECT_EQ(ep->counted_held, a->counted_held + b->counted_held) << step.what;
  }
  // Ended, the stream takes nothing and stages nothing.
  EXPECT_EQ(a->counted_share.held, 0u);
  EXPECT_EQ(a->counted_share.writers, 0u);
  // A staging stream the connection forgot as it closed, counted again with the acknowledgements
  // it had: the connection's count no longer has it, nor takes it off twice.
  auto forgotten = b->streams.at(0);
  b->streams.erase(0);
  forgotten->closed = true;
  forgotten->tx_open.store(false);
  ep->recount(*b);
  const SendShare before = b->counted_share, all_before = ep->counted_share;
  ep->recount(*b, *forgotten);
  EXPECT_EQ(b->counted_share.held, before.held);
  EXPECT_EQ(b->counted_share.writers, before.writers);
  EXPECT_EQ(ep->counted_share.held, all_before.held);
  EXPECT_EQ(ep->counted_share.writers, all_before.writers);
  b->streams[0] = forgotten;
  forgotten->closed = false;
  stage(*forgotten, 3 * MiB);
  ep->recount(*b);

  // A stream's share is the others' count plus what it holds itself; with no window open (no
  // connection state here) a floor of each waits and takes none of the budget.
  const std::uint64_t floor = opts.transport.stream_send_floor;
  auto& other = *b->streams.at(2);
  EXPECT_EQ(b->send_share(other).held, (3 * MiB - floor) + (200 * KiB - floor));
  EXPECT_EQ(b->send_share(other).writers, 1u);
  EXPECT_EQ(ep->send_share(*b, other).held, b->send_share(other).held);
}

}  // namespace brennoak::peer::quic
