// A pass over a vorle's folders: reads the vorle's row, records and roots, builds the catalogue,
// updates it in slices of at most 256 files or 256 MiB read (changed files hashed inside disk
// turns), stores each slice's file records, publishes partial versions when asked to, and ends
// with the complete version, forgetting records and outboards that version no longer needs.
// One async task; every blocking step runs on the pool, one at a time. Dropping the pass sets
// its stop flag, so a slice still waiting for a disk turn ends with "the vorle stopped".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/disk/turns/turns.h"
#include "core/errors/share_errors.h"
#include "core/folders/folders.h"
#include "core/manifest/manifest.h"
#include "core/share/clock.h"
#include "core/share/publisher.h"
#include "core/share/version.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::share {

inline constexpr std::uint64_t kSliceFiles = 256;
inline constexpr std::uint64_t kSliceBytes = 268'435'456;

struct PassContext {
  PublishTarget& publisher;  // its cache folder holds the outboards
  std::shared_ptr<store::StateStore> store;
  std::shared_ptr<disk::DiskTurns> disk_turns;  // the process's one; its clock times partials
  std::shared_ptr<const Clock> clock;
  const SigningKey& signing_key;  // its public half is the vorle id
  std::array<std::uint8_t, 32> vorle_key;
  runtime::BlockingPool& pool;
};

struct PartialTimes {
  disk::Duration first;
  disk::Duration every;
};

namespace pass_event {
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct Published {
  const PublishedVersion& version;
};
struct GivingWay {
  bool giving_way = false;
};
struct ListingNotes {
  const std::vector<std::string>& missing_roots;
  const std::vector<std::string>& hidden_paths;
};
}  // namespace pass_event
using PassEvent = std::variant<pass_event::Progress, pass_event::Published, pass_event::GivingWay,
                               pass_event::ListingNotes>;
using PassEventSink = std::function<void(const PassEvent&)>;

struct PassOutcome {
  std::uint64_t left_out = 0;
  PublishedVersion version;
};

// Runs the pass; after it, a giving-way answer of true told during it is followed by false.
runtime::Task<std::expected<PassOutcome, ShareError>> start_pass(
    const PassContext& ctx, std::optional<PartialTimes> partial, bool recheck_all,
    PassEventSink on_event);

// Whether the roots read now are still those the pass started with (LayoutChanged if not).
runtime::Task<std::expected<void, ShareError>> check_layout(const PassContext& ctx,
                                                            const VorleRoots& started);
bool same_roots(const VorleRoots& a, const VorleRoots& b);

Manifest partial_manifest(std::string name, std::vector<ManifestEntry> entries);
// The ready entries, then the recorded entries whose path sorts after `after` (all of them
// without it).
std::vector<ManifestEntry> partial_entries(const std::vector<ManifestEntry>& recorded,
                                           const std::vector<ManifestEntry>& ready,
                                           const std::optional<std::string>& after);

}  // namespace brennoak::core::share
