/*
 * Keeps track of which stores may serve which hashes, and carries demand notes to whoever receives
 * them. Requests are settled by decide_get under the mutex of the shared state, which the
 * functions that add stores, mark hashes ready or withdraw them also take. Notes travel over an
 * unbounded channel in which only the Asked kind is counted and capped. announce_served_version
 * publishes the current manifest to watchers.
 */
#include "core/transport/peer/serving.h"

namespace brennoak::core::transport {

namespace {
// The place is claimed before the note is sent, so the receiver's decrement can never come before
// the increment and wrap the unsigned count. fetch_add returns the old value: the ask that finds
// kMaxWaitingAsked already waiting gives its place back and is dropped.
void put_into(const detail::DemandShared& shared, Demand note) {
  bool asked = std::holds_alternative<demand::Asked>(note);
  if (asked) {
    // A flood of asks must not grow the queue without bound; the keeper asks again anyway.
    if (shared.asked_waiting->fetch_add(1) >= kMaxWaitingAsked) {
      shared.asked_waiting->fetch_sub(1);
      return;
    }
  }
  auto sent = shared.tx.try_send(std::move(note));
  if (!sent && asked) shared.asked_waiting->fetch_sub(1);
}

// Ties the guard's lifetime to the mark handed out with a Serve decision.
struct ServedMark final : blobs::provider::InFlightMark {
  explicit ServedMark(InFlightGuard<ServedSet> g) : guard(std::move(g)) {}
  InFlightGuard<ServedSet> guard;
};
}  // namespace

void DemandSender::put(Demand note) const {
  if (shared_) put_into(*shared_, std::move(note));
}

// Does not keep the channel's sending side alive: once the last DemandSender is gone, the note is
// dropped.
void DemandSender::Weak::put(Demand note) const {
  if (auto shared = shared_.lock()) put_into(*shared, std::move(note));
}

runtime::Task<std::optional<Demand>> DemandReceiver::recv() {
  auto note = co_await rx_.recv();
  if (note) taken(*note);
  co_return note;
}

std::optional<Demand> DemandReceiver::try_recv() {
  auto note = rx_.try_recv();
  if (!note) return std::nullopt;
  taken(*note);
  return std::move(*note);
}

// Frees the place an Asked note held. Both receive paths must come through here, or the count
// would creep up to the cap and further asks would be dropped.
void DemandReceiver::taken(const Demand& note) {
  if (std::holds_alternative<demand::Asked>(note)) asked_waiting_->fetch_sub(1);
}

std::pair<DemandSender, DemandReceiver> demand_channel() {
  auto [tx, rx] = runtime::unbounded_channel<Demand>();
  auto asked = std::make_shared<std::atomic<std::size_t>>(0);
  DemandSender sender;
  sender.shared_ = std::make_shared<detail::DemandShared>(detail::DemandShared{std::move(tx), asked});
  return {std::move(sender), DemandReceiver(std::move(rx), asked)};
}

void served_insert(const Serving& serving, StoreKey key, blobs::api::Store store) {
  std::lock_guard lock(serving.state->mutex);
  // emplace leaves an existing entry alone, so without the erase a new store under the same key
  // would be ignored. The fresh entry starts with nothing ready.
  serving.state->held.erase(key);
  serving.state->held.emplace(key, Held{std::move(store), {}, false, 0, std::nullopt});
}

void mark_ready(const Serving& serving, StoreKey key, const Hash& hash) {
  std::lock_guard lock(serving.state->mutex);
  auto it = serving.state->held.find(key);
  // A key no longer held is ignored, so a late call does not bring its entry back.
  if (it != serving.state->held.end()) it->second.ready.insert(hash);
}

void set_served_hashes(const Serving& serving, std::unordered_set<Hash> hashes) {
  std::lock_guard lock(serving.state->mutex);
  serving.state->served_hashes = std::move(hashes);
}

// Refuses anything but a single blob whose hash is in the served set. Otherwise it serves from the
// first store that is not leaving and has the hash ready; if there is none, it answers Hold and
// records the time.
blobs::provider::GetDecision decide_get(const Serving& serving, const Hash& hash,
                                        bool single_blob) {
  auto& s = *serving.state;
  std::lock_guard lock(s.mutex);
  if (!single_blob || s.served_hashes.empty() || !s.served_hashes.contains(hash))
    return blobs::provider::Refuse{};
  for (auto& [key, held] : s.held) {
    if (held.leaving || !held.ready.contains(hash)) continue;
    // Counted under the same lock as the lookup, so no other holder of the mutex sees the store
    // chosen but not yet in use.
    ++held.in_flight;
    blobs::provider::Serve serve{held.store, held.probe, nullptr};
    serve.mark = std::make_unique<ServedMark>(InFlightGuard<ServedSet>(serving.state, serving.ended, key));
    return serve;
  }
  s.not_ready_at = std::chrono::steady_clock::now();
  return blobs::provider::Hold{};
}

void note_held(const Serving& serving) {
  std::lock_guard lock(serving.state->mutex);
  serving.state->not_ready_at = std::chrono::steady_clock::now();
}

// The hash leaves the ready set before the note goes out, so whoever receives Withdrawn finds that
// this store is no longer chosen for it, unless it was marked ready again. The note is sent even
// when the served state or the entry is gone.
void WithdrawReady::operator()(const Hash& hash, bool changed) const {
  if (auto served = served_.lock()) {
    std::lock_guard lock(served->mutex);
    auto it = served->held.find(key_);
    if (it != served->held.end()) it->second.ready.erase(hash);
  }
  demand_.put(demand::Withdrawn{hash, changed});
}

// Returns the manifest the watch ends up holding. If the id is already current, the earlier
// pointer is kept and returned, the new manifest is not stored, and watchers are not notified.
std::shared_ptr<const Manifest> announce_served_version(ServedVersionWatch& watch,
                                                        std::shared_ptr<const Manifest> manifest,
                                                        const Hash& id) {
  std::shared_ptr<const Manifest> held;
  watch.send_if_modified([&](std::optional<ServedVersionValue>& value) {
    if (value && value->id == id) {
      held = value->manifest;
      return false;
    }
    value = ServedVersionValue{manifest, id};
    held = manifest;
    return true;
  });
  return held;
}

}  // namespace brennoak::core::transport
