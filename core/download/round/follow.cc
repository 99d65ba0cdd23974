/*
 * Polls the owner for its manifest record until an accepted one carries a higher seq than the
 * caller's, pausing between polls. The loop reaches the connection through the source's poll and
 * drop, which in fetcher_follow_source share one kept connection. Both ways out of the loop drop
 * that connection first.
 */
#include "core/download/round/follow.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/download/round/receive.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;

// The ticket is held by reference across the pauses, so the caller keeps it alive until the task
// ends.
Task<std::expected<std::uint64_t, DownloadError>> follow_versions(Clock::duration interval, FollowSource source,
                                                                  const Ticket& vorle, ReachabilityReport report,
                                                                  std::uint64_t seq) {
  bool told = false;
  for (;;) {
    auto polled = co_await source.poll();
    if (polled) {
      auto record = accept_manifest_record(*polled, vorle.vorle_id, vorle);
      if (!record) {
        source.drop(false);
        co_return std::unexpected(DownloadError(download_error::RecordRejected{record.error()}));
      }
      if (told) {
        told = false;
        if (report) report(nullptr);
      }
      // An equal or older seq is no news: from seq 1, record 1 leads to another pause and record 2
      // is returned.
      if (record->seq > seq) {
        source.drop(true);
        co_return record->seq;
      }
    } else if (!told) {
      told = true;
      if (report) report(&polled.error());
    }
    co_await sleep_with(source.sleep, interval);
  }
}

FollowSource fetcher_follow_source(const tp::Fetcher& fetcher, const Ticket& vorle) {
  auto kept = std::make_shared<std::optional<tp::FetchConnection>>();
  const tp::Fetcher* f = &fetcher;
  FollowSource source;
  // The captures are read again after a suspension, so the source must outlive a running poll, and
  // the fetcher, held by bare pointer, must too.
  source.poll = [kept, f, vorle]() -> Task<std::expected<SignedManifestRecord, TransportError>> {
    if (!*kept) {
      auto c = co_await tp::start_fetcher(*f, vorle);
      if (!c) co_return std::unexpected(c.error());
      kept->emplace(std::move(*c));
    }
    auto r = co_await tp::fetch_record(**kept, vorle.vorle_id);
    // A connection that failed a request is not reused; the next poll dials again.
    if (!r) {
      tp::close_fetch_connection(std::move(**kept));
      kept->reset();
    }
    co_return r;
  };
  source.drop = [kept](bool bye) {
    if (!*kept) return;
    // Without "bye" the connection is simply dropped; closing it is all the same to the owner.
    (void)bye;
    tp::close_fetch_connection(std::move(**kept));
    kept->reset();
  };
  return source;
}

}  // namespace brennoak::core::download
