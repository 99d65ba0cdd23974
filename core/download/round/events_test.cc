// The event sink adapter: room claims and the stop signal.
#include "core/download/round/events.h"

#include <gtest/gtest.h>

#include "core/download/round/test_support.h"

namespace brennoak::core::download {
namespace {

TEST(EventSinkAdapter, RoomClaimsAndTheStopSignal) {
  FakeRoom room;
  StopSignal stop;
  std::vector<DownloadEvent> seen;
  auto sink = event_sink_adapter(stop, &room, [&](const DownloadEvent& e) { seen.push_back(e); });
  // `landing` is left at 0, so the claim is 500 + 0.
  EXPECT_FALSE(sink(event::RoomNeeded{500}));
  EXPECT_FALSE(sink(event::FileFetched{"a", 100, 0, 100}));
  EXPECT_FALSE(sink(event::FileCopied{40, "b"}));
  EXPECT_FALSE(sink(event::PartialVersionDone{3}));
  EXPECT_EQ(room.claimed, 500u);
  // The fetched file's 100 and the copied file's 40.
  EXPECT_EQ(room.updated, 140u);
  EXPECT_EQ(room.given_back, 1);
  EXPECT_EQ(seen.size(), 4u);
  room.refuse = true;
  // A refused claim answers stop, yet the event still reaches the caller as the fifth one seen.
  EXPECT_TRUE(sink(event::RoomNeeded{1}));
  stop.raise();
  EXPECT_TRUE(sink(event::FileLanded{"a", "a"}));
  // The flag is read before the room is asked, so this event makes no claim.
  EXPECT_TRUE(sink(event::RoomNeeded{1}));
  EXPECT_EQ(seen.size(), 5u);  // nothing after the stop
}

}  // namespace
}  // namespace brennoak::core::download
