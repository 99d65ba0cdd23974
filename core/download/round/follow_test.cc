// Following new versions over a scripted source.
#include "core/download/round/follow.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/download/round/test_support.h"
#include "core/ed25519/ed25519.h"

namespace brennoak::core::download {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

// Runs follow_versions against a queue of prepared answers in virtual time, and keeps what the
// loop dropped and reported for the test to compare.
struct FollowScript {
  SigningKey signing = new_signing_key();
  Ticket ticket;
  std::deque<std::expected<SignedManifestRecord, TransportError>> polls;
  std::vector<bool> drops;  // with bye
  std::vector<std::string> reports;
  VirtualTime time;
  FollowScript() {
    ticket.vorle_id = VorleId{signing.public_key()};
    ticket.seq = 1;
  }
  // The hash is the low byte of seq repeated. Record 1 also puts its hash into the ticket, so the
  // two agree; make it before calling go().
  SignedManifestRecord record(std::uint64_t seq) {
    blobs::Hash h;
    h.bytes.fill(static_cast<std::uint8_t>(seq));
    if (seq == 1) ticket.manifest_hash = h;
    return sign_manifest_record(signing, seq, h);
  }
  std::expected<std::uint64_t, DownloadError> go(std::uint64_t seq) {
    FollowSource source;
    // Each poll uses up one answer, and front() needs one to be there, so a script must finish
    // with an answer that ends the follow.
    source.poll = [this]() -> Task<std::expected<SignedManifestRecord, TransportError>> {
      auto r = polls.front();
      polls.pop_front();
      co_return r;
    };
    source.drop = [this](bool bye) { drops.push_back(bye); };
    source.sleep = time.sleep();
    ReachabilityReport report = [this](const TransportError* e) { reports.push_back(e ? e->message() : "back"); };
    auto rt = *runtime::Runtime::build({.workers = 1, .thread_name = "follow", .blocking_threads = 1});
    return rt->block_on(follow_versions(15s, std::move(source), ticket, std::move(report), seq));
  }
};

// Six polls make five pauses of 15 s, as the sixth returns before sleeping. The three failures are
// one spell, so just the first one's message is reported; the repeated record 1 then gives "back",
// and record 2 ends the follow with a "bye" drop.
TEST(FollowVersions, PollsUntilANewerRecordAndToldOncePerSpell) {
  FollowScript f;
  auto first = f.record(1);
  f.polls.push_back(first);
  f.polls.push_back(std::unexpected(TransportError(transport_error::UnknownVorle{})));
  f.polls.push_back(std::unexpected(TransportError(transport_error::Unreachable{"x"})));
  f.polls.push_back(std::unexpected(TransportError(transport_error::Unreachable{"x"})));
  f.polls.push_back(first);
  f.polls.push_back(f.record(2));
  auto r = f.go(1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(f.reports, (std::vector<std::string>{"the owner does not share this vorle (anymore)", "back"}));
  EXPECT_EQ(f.time.ms(), std::vector<std::int64_t>(5, 15000));
  EXPECT_EQ(f.drops, std::vector<bool>{true});

  // A record that does not verify ends the follow.
  FollowScript bad;
  // One flipped bit spoils the signature. The script holds this answer alone, so the follow has to
  // end on it without polling again.
  auto rec = bad.record(1);
  rec.signature[0] ^= 1;
  bad.polls.push_back(rec);
  r = bad.go(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the owner's manifest record was rejected: ")) << r.error().message();
}

}  // namespace
}  // namespace brennoak::core::download
