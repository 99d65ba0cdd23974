/*
 * Runs the owner's side of serving. start_publisher puts the blob, record and report protocols
 * behind one router; publish_served_version then puts a manifest and its signed record in place,
 * while serve_version_files and add_ready_files offer the files themselves. All stores sit in one
 * serving set under keys from one counter. The made store is created once and has its contents
 * swapped per version, whereas each manifest gets a new store and the former one is retired when
 * its gets have ended. shutdown_publisher ends the tasks before the stores.
 */
#include "core/transport/peer/publisher.h"

#include <system_error>

#include "blobs/api/blobs.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/util/error.h"
#include "platform/blake3/blake3.h"
#include "core/vorle_folder/vorle_folder.h"
#include "platform/log/log.h"

namespace brennoak::core::transport::peer {

namespace {
constexpr const char* kPublisherTarget = "brennoak_core::transport::peer::publisher";

TransportError storage(std::string text) { return transport_error::Storage{std::move(text)}; }
}  // namespace

// Only the disks are set here; the serving set and the key counter stay as ServedState makes them.
ServedState new_served_state(std::shared_ptr<disk::DiskTurns> turns) {
  ServedState s;
  s.disks = new_made_disk_state(std::move(turns));
  return s;
}

Publisher start_publisher(runtime::Runtime& runtime, net::Endpoint endpoint, PublisherOptions options) {
  auto [demand_tx, demand_rx] = demand_channel();
  // One limit is shared by the door, the reports, the blob handler and the record server, so they
  // all go by the same state.
  auto limit = std::make_shared<ConnectionLimit>(options.connections);
  // Whom the limit just refused is turned away before its handshake, at no cost to the owner.
  endpoint.set_turn_away(limit->door());
  auto [report_server, reports] = make_report_server(options.vorle_id, limit);
  auto [version_tx, version_rx] = runtime::watch<std::optional<ServedVersionValue>>(std::nullopt);
  auto state = std::make_shared<PublisherState>(std::move(demand_rx), std::move(reports), std::move(version_tx));
  state->cache_dir = options.cache_dir;
  state->runtime = &runtime;
  state->endpoint = endpoint;
  // The slot starts without a served record and is shared with the record server below;
  // publish_served_version fills it later.
  state->record = std::make_shared<RecordSlot>();
  state->limit = limit;
  state->stall_timeout = options.serve.stall_timeout;
  state->served = new_served_state(options.turns);
  state->demand = demand_tx;
  state->activity = new_activity_state();
  state->blobs_handler =
      spawn_handler_tasks(state->served.serving, state->activity, options.relay_only_after, demand_tx,
                          endpoint, init_shared_probe(), runtime, limit, options.serve);
  auto record_server = std::make_shared<RecordServer>(options.vorle_id, state->record, limit);
  // Spawned last, once the handlers exist, because connections can reach them from here on. The
  // protocol a connection names picks its handler.
  state->router = net::Router::Builder(endpoint)
                      .accept(blobs::provider::kAlpn, state->blobs_handler)
                      .accept(kRecordAlpn, record_server)
                      .accept(kReportAlpn, report_server)
                      .spawn();
  auto disks = state->served.disks;
  // The lambda holds the disks and not the publisher's state, which owns this task, so it forms no
  // cycle with it.
  state->activity_task = runtime::spawn_task(
      runtime.executor(),
      activity_task(state->activity, [disks] { return made_disks_giving_way(*disks); }));
  // Clearing the old suitcases runs on its own, so starting does not wait for the disk.
  runtime.spawn(publisher_task(options.cache_dir / "suitcases", runtime));
  return Publisher(std::move(state));
}

// Each step makes ready what the next one points to: the blob is stored, its store is held and
// marked ready, the record is set, and the version is announced last. A failure before the store
// is held leaves the former version served as it was.
runtime::Task<std::expected<std::shared_ptr<const Manifest>, TransportError>> publish_served_version(
    const Publisher& publisher, std::vector<std::uint8_t> manifest_blob,
    std::shared_ptr<const Manifest> manifest, SignedManifestRecord record) {
  auto& st = publisher.state();
  // Hashed before the blob is moved into the store; the vector is not to be read after that.
  blobs::Hash hash{blake3::hash(std::span<const std::uint8_t>(manifest_blob))};
  if (hash != record.record.manifest_hash)
    co_return std::unexpected(storage("the manifest blob is not the record's"));
  auto store = blobs::store::mem_store_new(*st.runtime);
  blobs::api::AddBytesOptions add{blobs::Bytes(std::move(manifest_blob)), blobs::BlobFormat::Raw, 0};
  auto progress = blobs::api::add_bytes(store, std::move(add));
  auto added = co_await progress.with_tag();
  // Nothing else knows the new store yet, so a failed add has to shut it down here.
  if (!added) {
    (void)co_await blobs::api::shutdown(store);
    co_return std::unexpected(storage(blobs::display_alternate(added.error())));
  }
  // fetch_add gives the value before the step: at 5 this store gets key 5 and the next one 6. The
  // made store draws from the same counter, so the two cannot share a key.
  const StoreKey key = st.served.next_store_key->fetch_add(1);
  served_insert(st.served.serving, key, store);
  mark_ready(st.served.serving, key, hash);
  std::unordered_set<Hash> hashes;
  for (const auto& entry : manifest->entries) hashes.insert(entry.blob_hash);
  // The manifest's own hash joins those of its entries, since it is fetched as a blob too. Entries
  // with equal content collapse into one hash.
  hashes.insert(hash);
  set_served_hashes(st.served.serving, std::move(hashes));
  {
    // Set only after the manifest's store is held: a receiver that read the record sooner could
    // ask for a blob not there yet.
    std::unique_lock lock(st.record->mutex);
    st.record->record = record;
  }
  std::optional<std::pair<StoreKey, blobs::api::Store>> old;
  {
    std::lock_guard lock(st.manifest_store_mutex);
    old = std::exchange(st.manifest_store, std::make_pair(key, store));
  }
  // Retired in a task of its own, since it waits for running gets and publishing must not. The
  // first publish finds no former store.
  if (old) st.runtime->spawn(retire_manifest_store(st.served.serving, old->first, old->second));
  co_return announce_served_version(st.served_version, std::move(manifest), hash);
}

// The first call creates the made store; later ones only replace its cipher and version, so the
// store and its key last across versions.
void serve_version_files(const Publisher& publisher, std::shared_ptr<const Cipher> cipher,
                         ReadyVersion version) {
  auto& st = publisher.state();
  std::lock_guard slot_lock(st.made_store_mutex);
  if (!st.made_store) {
    const StoreKey key = st.served.next_store_key->fetch_add(1);
    MadeStoreState made;
    made.outboards = st.cache_dir / "outboards";
    // This slot and the version below are shared pointers, so every copy of the state, in the
    // record or in the probe, sees what later calls put in them.
    made.cipher = std::make_shared<CipherSlot>();
    made.served = std::make_shared<ServedVersion>();
    made.withdraw = WithdrawReady(st.served.serving, key, st.demand.weak());
    made.disks = st.served.disks;
    made.stall_timeout = st.stall_timeout;
    auto store = start_made_store(made);
    served_insert(st.served.serving, key, store);
    {
      // Weak, because the probe is stored in an entry of this very set; a shared pointer would
      // make a cycle and the set would never be freed.
      std::weak_ptr<ServedSet> served = st.served.serving.state;
      blobs::provider::ReadinessProbe probe;
      // The state shared, not copied: each get copies the probe.
      probe.check = [made = std::make_shared<const MadeStoreState>(made), served](const Hash& hash) {
        bool ready = probe_served_blob(*made, hash);
        // A get the probe holds is held like any other.
        if (!ready)
          if (auto s = served.lock()) note_held(Serving{s, nullptr});
        return ready;
      };
      probe.pool = &made_blobs_runtime().blocking_pool();
      std::lock_guard lock(st.served.serving.state->mutex);
      // Looked up again because the set's lock was not held since the insert; an entry that is
      // gone is left alone.
      auto it = st.served.serving.state->held.find(key);
      if (it != st.served.serving.state->held.end()) it->second.probe = std::move(probe);
    }
    st.made_store = MadeStoreRecord{key, store, made};
  }
  auto& made = *st.made_store;
  {
    std::lock_guard lock(made.state.cipher->mutex);
    made.state.cipher->cipher = std::move(cipher);
  }
  // Held to the end, so add_ready_files cannot slip in between the new ready hashes and the new
  // version. The locks go in the order store slot, version, serving set; keep that order to avoid
  // a deadlock.
  std::lock_guard version_lock(made.state.served->mutex);
  std::unordered_set<Hash> ready;
  for (const auto& [hash, file] : version.ready) ready.insert(hash);
  {
    std::lock_guard lock(st.served.serving.state->mutex);
    auto it = st.served.serving.state->held.find(made.key);
    // Replaced, not merged: with a and b ready before and b and c in the new version, a is no
    // longer marked ready.
    if (it != st.served.serving.state->held.end()) it->second.ready = std::move(ready);
  }
  made.state.served->version = std::move(version);
}

void add_ready_files(const Publisher& publisher, const std::shared_ptr<const Manifest>& version,
                     std::vector<std::pair<Hash, ReadyFile>> items) {
  auto& st = publisher.state();
  std::lock_guard slot_lock(st.made_store_mutex);
  if (!st.made_store) {
    log::debug(kPublisherTarget, "ready files dropped: no made store yet", {log::field("files", items.size())});
    return;
  }
  auto& made = *st.made_store;
  std::lock_guard version_lock(made.state.served->mutex);
  auto& served = made.state.served->version;
  // The manifests are compared by pointer, so the caller must pass the very object being served.
  // An equal copy counts as another version, and its files are dropped.
  if (!served || served->files.get() != version.get()) {
    log::debug(kPublisherTarget, "ready files dropped: not the version served", {log::field("files", items.size())});
    return;
  }
  for (auto& [hash, file] : items) {
    // The file is recorded before its hash is marked ready, so the mark does not run ahead of the
    // file. A hash that comes again takes the later file.
    served->ready[hash] = file;
    mark_ready(st.served.serving, made.key, hash);
  }
}

// Marks the store as leaving, waits until no get is in flight, then takes it out of the set and
// shuts it down. With two gets running, the loop looks at 2, then 1, then 0 and erases. A key no
// longer held goes straight to the shutdown.
runtime::Task<void> retire_manifest_store(Serving serving, StoreKey key, blobs::api::Store store) {
  bool found = false;
  {
    std::lock_guard lock(serving.state->mutex);
    auto it = serving.state->held.find(key);
    if (it != serving.state->held.end()) {
      it->second.leaving = true;
      found = true;
    }
  }
  while (found) {
    // The reading is taken before the look, so an end between the two is not missed.
    auto seen = serving.ended->seen();
    {
      std::lock_guard lock(serving.state->mutex);
      auto it = serving.state->held.find(key);
      if (it == serving.state->held.end()) break;
      // The count is read and the entry erased under one hold of the lock, so the entry cannot
      // change in between.
      if (it->second.in_flight == 0) {
        serving.state->held.erase(it);
        break;
      }
    }
    // Waited for outside the lock's block: a mutex must not stay held while a coroutine is
    // suspended.
    co_await serving.ended->wait(seen);
  }
  (void)co_await blobs::api::shutdown(store);
}

// The path is taken by value, as the caller passes a temporary and the task outlives that
// expression. The runtime is only referenced, so it must outlive the task.
runtime::Task<void> publisher_task(std::filesystem::path suitcases, runtime::Runtime& runtime) {
  // Built outside the co_await: GCC 12 miscopies a capturing lambda made inside one.
  // A file system mounted inside is left alone.
  auto remove = [suitcases] {
    std::error_code ec;
    for (const auto& failure : remove_tree(suitcases)) {
      // A missing suitcases directory is the usual case on a first start and no failure. Of the
      // others, the first one is reported.
      if (failure.path == suitcases && failure.error == std::errc::no_such_file_or_directory) continue;
      ec = failure.error;
      break;
    }
    return ec;
  };
  auto removed = co_await runtime::spawn_blocking(runtime, std::move(remove));
  if (!removed) co_return;
  if (*removed && *removed != std::errc::no_such_file_or_directory)
    log::warn(kPublisherTarget, "the old suitcases could not be removed", {log::field("error", removed->message())});
}

// The activity task is ended first because it reads the disks stopped next, and the router goes
// before the stores its handlers read from. The publisher is taken by value, which keeps the state
// alive through the waits.
runtime::Task<void> shutdown_publisher(Publisher publisher) {
  auto& st = publisher.state();
  st.activity_task.abort();
  (void)co_await st.activity_task.join();
  stop_made_disk_state(*st.served.disks);
  if (st.router) co_await st.router->shutdown();
  std::optional<std::pair<StoreKey, blobs::api::Store>> manifest_store;
  {
    std::lock_guard lock(st.manifest_store_mutex);
    // Taken out under the lock but shut down after it, so no mutex is held across a co_await. A
    // later call finds the slot empty and skips the store.
    manifest_store = std::exchange(st.manifest_store, std::nullopt);
  }
  if (manifest_store) (void)co_await blobs::api::shutdown(manifest_store->second);
  std::optional<MadeStoreRecord> made;
  {
    std::lock_guard lock(st.made_store_mutex);
    made = std::exchange(st.made_store, std::nullopt);
  }
  if (made) (void)co_await blobs::api::shutdown(made->store);
}

}  // namespace brennoak::core::transport::peer
