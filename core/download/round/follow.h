// Following new versions: the owner's record asked for at a fixed interval over one kept
// connection until an accepted record is newer than the caller's version; an owner that stops
// answering is told once per spell, and once when it answers again. On the caller's task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "core/download/round/events.h"
#include "core/errors/receive_errors.h"
#include "core/manifest/record.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

// How the follow loop asks the owner: `poll` connects when no connection is kept and asks for
// the latest record (a failure drops the connection, closed with "bye"); `drop` forgets the
// kept connection, with a "bye" close when asked.
struct FollowSource {
  std::function<runtime::Task<std::expected<SignedManifestRecord, TransportError>>()> poll;
  std::function<void(bool bye)> drop;
  std::function<runtime::Task<void>(Clock::duration)> sleep;  // none: a real timer
};
// Called with none when the owner answers again, with the error when it cannot be asked.
using ReachabilityReport = std::function<void(const TransportError*)>;

// Polls every `interval` until an accepted record is newer than `seq`, which it returns. Tells
// `report` once per spell of failures and once on recovery. A rejected record ends it.
runtime::Task<std::expected<std::uint64_t, DownloadError>> follow_versions(
    Clock::duration interval, FollowSource source, const Ticket& vorle, ReachabilityReport report,
    std::uint64_t seq);

// The source over a fetcher: one kept connection between polls.
FollowSource fetcher_follow_source(const transport::peer::Fetcher& fetcher, const Ticket& vorle);

}  // namespace brennoak::core::download
