/*
 * Works on a KeeperState passed in by the caller: set_version rebuilds it for a new version,
 * next_job takes work out, and asks and retries put work back or reorder it. A blob is queued
 * under the index of its first file, which index_of holds, while duplicates lists the other files
 * with that content. pending decides what is still to be made; wanted just orders it and may hold
 * stale indexes. The caller sets and clears running, which is read here to keep that file out of
 * pending.
 */
#include "core/share/files_keeper/queue.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"

namespace brennoak::core::share {
namespace {

constexpr const char* kTarget = "brennoak_core::share::files_keeper::keeper";

// A clock that went backwards counts as no time passed.
std::chrono::nanoseconds since(KeeperInstant then, KeeperInstant now) {
  return now > then ? now - then : std::chrono::nanoseconds{0};
}

bool queueable(const KeeperState& state, std::uint32_t index) {
  return !state.running || *state.running != index;
}

}  // namespace

// The seed is drawn once per hasher, and std::unordered_map carries its hasher along when copied
// or moved, so such a map still finds its keys.
SeededBlobHash::SeededBlobHash() {
  randombytes_buf(&seed, sizeof seed);
}

// Mixes the first 16 bytes with the seed. Hashes alike in those bytes share a bucket, and the
// map's key comparison settles the rest.
std::size_t SeededBlobHash::operator()(const blobs::Hash& hash) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, hash.bytes.data(), 8);
  std::memcpy(&b, hash.bytes.data() + 8, 8);
  std::uint64_t x = a ^ seed;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= b + seed + (x << 6) + (x >> 2);
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

void set_version(KeeperState& state, const VersionIdentity& identity, VorleRoots roots,
                 VersionFiles files, const std::vector<RecordedState>& states, KeeperInstant now) {
  state.has_version = true;
  state.identity = identity;
  state.roots = std::move(roots);
  state.index_of = BlobMap<std::uint32_t>(files ? files->size() : 0);
  state.duplicates.clear();
  state.pending.clear();
  const std::size_t n = std::min(files ? files->size() : 0, states.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto index = static_cast<std::uint32_t>(i);  // fewer than 2^32 entries
    const blobs::Hash& h = (*files)[i].blob_hash;
    auto first = state.index_of.find(h);
    if (first != state.index_of.end()) {
      // One ready copy is enough to serve the blob, so the first file's pending entry goes. With a
      // and c sharing a hash and c ready, index 0 is queued and then removed when i reaches 2.
      if (states[i].ready) state.pending.erase(first->second);
      state.duplicates[h].push_back(index);
      continue;
    }
    if (!states[i].ready) state.pending.emplace(index, h);
    state.index_of.emplace(h, index);
  }
  state.states.clear();
  state.states.reserve(states.size());
  for (const auto& s : states) {
    // Readiness now lives in pending; these copies supply the metadata that job_for_hash passes
    // on.
    state.states.push_back(RecordedState{s.recorded, s.size, s.mtime_ns, s.ctime_ns, false});
  }
  state.files = std::move(files);
  state.wanted.clear();
  state.retries.clear();
  // Replayed oldest first once index_of and pending are filled. Each hit goes to the front of
  // wanted, so the latest ask ends up first; hashes this version lacks are dropped.
  auto recent = std::move(state.recent_wanted);
  state.recent_wanted.clear();
  for (const auto& h : recent) bring_forward(state, h, now);
  if (!state.pending.empty()) {
    log::debug(kTarget, "files to make ready", {{"files", std::to_string(state.pending.size())}});
  }
}

std::optional<MakeJob> next_job(KeeperState& state) {
  std::optional<std::uint32_t> chosen;
  while (!state.wanted.empty()) {
    if (state.pending.empty()) {
      state.wanted.clear();
      return std::nullopt;
    }
    const std::uint32_t i = state.wanted.front();
    state.wanted.pop_front();
    if (state.pending.contains(i)) {
      chosen = i;
      break;
    }
  }
  if (!chosen) {
    if (state.pending.empty()) return std::nullopt;
    // The map is ordered by index, so its first key is the earliest file in the version's order.
    chosen = state.pending.begin()->first;
  }
  auto it = state.pending.find(*chosen);
  const blobs::Hash h = it->second;
  // Taken out for good: a failed job comes back through schedule_retry, not by itself.
  state.pending.erase(it);
  return job_for_hash(state, h);
}

std::optional<MakeJob> job_for_hash(const KeeperState& state, const blobs::Hash& hash) {
  if (!state.files) return std::nullopt;
  auto found = state.index_of.find(hash);
  if (found == state.index_of.end()) return std::nullopt;
  MakeJob job;
  job.hash = hash;
  job.file_index = found->second;
  auto add = [&](std::uint32_t i) {
    job.paths.push_back((*state.files)[i].path);
    job.recorded.push_back(i < state.states.size() ? state.states[i] : RecordedState{});
  };
  // The first file leads the list because make_file_ready reads paths.at(0).
  add(found->second);
  if (auto d = state.duplicates.find(hash); d != state.duplicates.end()) {
    for (auto i : d->second) add(i);
  }
  return job;
}

// Answers whether the version has the blob, even if nothing is left to do for it. An ask shortens
// a long retry delay to 30 s since the failure: a file waiting 240 s is queued again by an ask at
// 30 s. Resetting failed_at then spaces further asks by the same 30 s.
bool bring_forward(KeeperState& state, const blobs::Hash& hash, KeeperInstant now) {
  auto found = state.index_of.find(hash);
  if (found == state.index_of.end()) return false;
  const std::uint32_t i = found->second;
  if (auto r = state.retries.find(hash);
      r != state.retries.end() && since(r->second.failed_at, now) >= kFirstRetry &&
      queueable(state, i)) {
    r->second.failed_at = now;
    state.pending.emplace(i, hash);
  }
  if (state.pending.contains(i)) {
    // The old position is erased first, so repeated asks leave one entry per file.
    std::erase(state.wanted, i);
    state.wanted.push_front(i);
  }
  return true;
}

void note_wanted(KeeperState& state, const blobs::Hash& hash, KeeperInstant now) {
  if (bring_forward(state, hash, now)) return;
  if (std::find(state.recent_wanted.begin(), state.recent_wanted.end(), hash) !=
      state.recent_wanted.end()) {
    return;
  }
  if (state.recent_wanted.size() >= kRecentWanted) state.recent_wanted.pop_front();
  state.recent_wanted.push_back(hash);
}

void schedule_retry(KeeperState& state, const blobs::Hash& hash, KeeperInstant now) {
  if (state.index_of.empty() || !state.index_of.contains(hash)) return;
  std::chrono::nanoseconds delay = kFirstRetry;
  if (auto r = state.retries.find(hash); r != state.retries.end()) {
    // Doubles the previous delay up to the cap: 30, 60, 120, 240, 480, then 600 instead of 960.
    delay = std::min<std::chrono::nanoseconds>(r->second.delay * 2, kLastRetry);
  }
  state.retries[hash] = Retry{now, delay};
}

void requeue_due_retries(KeeperState& state, KeeperInstant now) {
  for (auto& [hash, retry] : state.retries) {
    if (since(retry.failed_at, now) < retry.delay) continue;
    auto found = state.index_of.find(hash);
    if (found != state.index_of.end() && !queueable(state, found->second)) continue;
    // The entry stays, so another failure doubles its delay, and restarting the time keeps the
    // next call from finding it due again at once.
    retry.failed_at = now;
    if (found != state.index_of.end()) state.pending.emplace(found->second, hash);
  }
}

}  // namespace brennoak::core::share
