// What a served vorle offers readers: the served set (the blobs of the version served and the
// stores that have them ready), the get decisions against it, the demand channel to the files
// keeper and the served-version watch. Every operation takes the served set's one lock briefly
// and never waits inside it; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "blobs/api/proto.h"
#include "blobs/hash/hash.h"
#include "blobs/provider/provider.h"
#include "core/manifest/manifest.h"
#include "core/serving_guard/notifier.h"
#include "core/serving_guard/serving_guard.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/watch.h"

namespace brennoak::core::transport {

using Hash = blobs::Hash;
// The stable id of one reader connection on the owner.
using ConnectionKey = std::uint64_t;
// The id under which a store serving a vorle's blobs is held.
using StoreKey = std::uint64_t;

// ---- Demand: what the serving side tells the files keeper ----

namespace demand {
// A reader asked for a blob of the version and was not refused; served false when held.
struct Asked {
  bool served = false;
  ConnectionKey connection = 0;
  Hash hash;
  bool operator==(const Asked&) const = default;
};
// A reader's blob connection ended.
struct Closed {
  ConnectionKey connection = 0;
  bool operator==(const Closed&) const = default;
};
// The made store took the blob out of its ready set; changed when its file no longer matches.
struct Withdrawn {
  Hash hash;
  bool changed = false;
  bool operator==(const Withdrawn&) const = default;
};
}  // namespace demand
using Demand = std::variant<demand::Asked, demand::Closed, demand::Withdrawn>;

// Asked notes beyond this many waiting are dropped; Closed and Withdrawn never are.
inline constexpr std::size_t kMaxWaitingAsked = 1024;

namespace detail {
struct DemandShared {
  mutable runtime::Sender<Demand> tx;
  std::shared_ptr<std::atomic<std::size_t>> asked_waiting;
};
}  // namespace detail

// The writing end; putting never waits, and a note is dropped when nobody reads.
class DemandSender {
 public:
  DemandSender() = default;
  void put(Demand note) const;
  // A sender that holds the channel only while some ordinary sender still does.
  class Weak {
   public:
    Weak() = default;
    explicit Weak(std::weak_ptr<detail::DemandShared> s) : shared_(std::move(s)) {}
    void put(Demand note) const;

   private:
    std::weak_ptr<detail::DemandShared> shared_;
  };
  Weak weak() const { return Weak(shared_); }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend std::pair<DemandSender, class DemandReceiver> demand_channel();
  std::shared_ptr<detail::DemandShared> shared_;
};

class DemandReceiver {
 public:
  // The next note; none once every sender is gone.
  runtime::Task<std::optional<Demand>> recv();
  std::optional<Demand> try_recv();

 private:
  friend std::pair<DemandSender, DemandReceiver> demand_channel();
  DemandReceiver(runtime::Receiver<Demand> rx, std::shared_ptr<std::atomic<std::size_t>> asked)
      : rx_(std::move(rx)), asked_waiting_(std::move(asked)) {}
  void taken(const Demand& note);
  runtime::Receiver<Demand> rx_;
  std::shared_ptr<std::atomic<std::size_t>> asked_waiting_;
};

std::pair<DemandSender, DemandReceiver> demand_channel();

// ---- The served set ----

struct Held {
  blobs::api::Store store;
  std::unordered_set<Hash> ready;
  bool leaving = false;
  std::uint64_t in_flight = 0;
  std::optional<blobs::provider::ReadinessProbe> probe;
};

struct ServedSet {
  std::mutex mutex;
  // Guarded by mutex:
  std::unordered_set<Hash> served_hashes;
  std::map<StoreKey, Held> held;
  std::optional<std::chrono::steady_clock::time_point> not_ready_at;
};

// The served set and the notifier woken each time a served transfer ends.
struct Serving {
  std::shared_ptr<ServedSet> state = std::make_shared<ServedSet>();
  std::shared_ptr<Notifier> ended = std::make_shared<Notifier>();
};

void served_insert(const Serving& serving, StoreKey key, blobs::api::Store store);
void mark_ready(const Serving& serving, StoreKey key, const Hash& hash);
void set_served_hashes(const Serving& serving, std::unordered_set<Hash> hashes);
// The served set's answer to a get; a Serve carries the in-flight mark of its store.
blobs::provider::GetDecision decide_get(const Serving& serving, const Hash& hash, bool single_blob);
// Stamps the moment a get was last held (a get the readiness probe holds).
void note_held(const Serving& serving);

// Takes a hash out of the made store's ready set, then tells the files keeper.
class WithdrawReady {
 public:
  WithdrawReady() = default;
  // Holds the served set weakly: the set holds the made store that holds this notice.
  WithdrawReady(const Serving& serving, StoreKey key, DemandSender::Weak demand)
      : served_(serving.state), key_(key), demand_(std::move(demand)) {}
  void operator()(const Hash& hash, bool changed) const;

 private:
  std::weak_ptr<ServedSet> served_;
  StoreKey key_ = 0;
  DemandSender::Weak demand_;
};

// ---- The served-version watch ----

struct ServedVersionValue {
  std::shared_ptr<const Manifest> manifest;
  Hash id;  // the manifest blob's hash
};
using ServedVersionWatch = runtime::WatchSender<std::optional<ServedVersionValue>>;

// Keeps the version held when its id is `id` (nobody woken), else stores the pair and wakes
// every watcher; answers the version now held.
std::shared_ptr<const Manifest> announce_served_version(ServedVersionWatch& watch,
                                                        std::shared_ptr<const Manifest> manifest,
                                                        const Hash& id);

}  // namespace brennoak::core::transport
