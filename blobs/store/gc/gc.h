// The blob store's garbage collector: after each interval it marks every blob that a tag or a
// temp tag holds (with the children of tagged hash sequences, one level deep), then deletes the
// other blobs without force, so the store keeps what it protects. Off in this system: no store is
// opened with it; start_gc starts it for a store that wants it.
//
// A partial blob is never swept: it may be an import in progress, and deleting it under the
// import would lose what arrives. The collector talks to its store only through the Store handle
// and runs as one task on the runtime it is started on; it ends when its store stops or a run
// fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "blobs/api/blobs.h"
#include "blobs/api/errors.h"
#include "blobs/hashseq/hashseq.h"
#include "platform/runtime/runtime.h"

namespace brennoak::blobs::store::gc {

using LiveSet = std::unordered_set<Hash>;

enum class ProtectAnswer : std::uint8_t { Proceed = 0, Abort = 1 };

// May add hashes to the live set; each survives the run that follows. Called from the loop's
// task, any number of times.
using ProtectCallback = std::function<runtime::Task<ProtectAnswer>(LiveSet&)>;

struct GcOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
  std::shared_ptr<const ProtectCallback> protect_callback;
};

struct GcNote {
  std::string text;
};
struct GcWarning {
  std::string text;
  ErrorPtr error;  // may be empty
};
struct GcFailure {
  api::RequestError error;
};
using GcProgressItem = std::variant<GcNote, GcWarning, GcFailure>;

// The mark phase as a producer: each next() does the work up to the next item. It only adds to
// `live`, which must outlive it.
class MarkProducer {
 public:
  MarkProducer(api::Store store, LiveSet& live) : store_(std::move(store)), live_(&live) {}
  runtime::Task<std::optional<GcProgressItem>> next();

 private:
  struct RootHash {
    std::size_t operator()(const HashAndFormat& v) const {
      return std::hash<Hash>()(v.hash) ^ static_cast<std::size_t>(v.format);
    }
  };
  enum class Phase { Start, Tags, TempNote, TempTags, Roots, DoneNote, Finished };

  api::Store store_;
  LiveSet* live_;
  Phase phase_ = Phase::Start;
  std::vector<std::expected<api::TagInfo, IoError>> tags_;
  std::vector<HashAndFormat> temp_;
  std::size_t at_ = 0;
  bool loaded_ = false;
  std::unordered_set<HashAndFormat, RootHash> roots_;
  std::vector<HashAndFormat> root_order_;
  std::unordered_set<Hash> traversed_;
  std::optional<HashSeqReader> walking_;
};

// The sweep as a producer: deletes, in batches of at most 100, every listed complete blob that
// `live` does not hold, syncs the store, and hands over "deleted {n} blobs" (or the failure).
class SweepProducer {
 public:
  SweepProducer(api::Store store, const LiveSet& live) : store_(std::move(store)), live_(&live) {}
  runtime::Task<std::optional<GcProgressItem>> next();

 private:
  runtime::Task<std::expected<std::int32_t, api::RequestError>> body();
  api::Store store_;
  const LiveSet* live_;
  bool finished_ = false;
};

inline constexpr std::size_t kDeleteBatch = 100;

MarkProducer gc_mark(api::Store store, LiveSet& live);
SweepProducer gc_sweep_generator(api::Store store, const LiveSet& live);

// One collection: clear the store's protected set, mark, sweep.
runtime::Task<std::expected<void, api::RequestError>> gc_run(api::Store store, LiveSet& live);

// Runs a collection after every interval until a run fails or the store stops.
runtime::Task<void> gc_loop(api::Store store, GcOptions options);

// Starts gc_loop as a task of its own on `executor`.
void start_gc(runtime::Executor executor, api::Store store, GcOptions options);

// "1.5s", "250ms", "40µs", "7ns".
std::string short_duration(std::chrono::nanoseconds d);

}  // namespace brennoak::blobs::store::gc
