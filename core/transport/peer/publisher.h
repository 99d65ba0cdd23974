// The publisher of one served vorle: its endpoint and protocol router (blobs, records, reports),
// the record slot, the served set with its stores (the manifest blob's in-memory store of each
// published version, the made-blob store of the files), the served-version watch, the reader
// activity and its task. publish_served_version makes a version the served one;
// serve_version_files and add_ready_files make its files servable; shutdown_publisher ends it
// all in a fixed order. Copies of a Publisher share everything. Operations may be called from
// any task; add_ready_files and serve_version_files only wait for locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "blobs/api/proto.h"
#include "core/blob/blob.h"
#include "core/disk/turns/turns.h"
#include "core/errors/receive_errors.h"
#include "core/ids/ids.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"
#include "core/manifest/manifest.h"
#include "core/manifest/record.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/state_store.h"
#include "core/transport/peer/activity.h"
#include "core/transport/peer/handler.h"
#include "core/transport/peer/made_store.h"
#include "core/transport/peer/mod.h"
#include "core/transport/peer/record_protocol.h"
#include "core/transport/peer/report_protocol.h"
#include "core/transport/peer/serving.h"
#include "platform/peer/router.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/watch.h"

namespace brennoak::core::transport::peer {

// A value that one taker takes out once.
template <class T>
class TakeOnce {
 public:
  explicit TakeOnce(T value) : value_(std::move(value)) {}
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// The served state of one serving: the served set, the disk part of the made store on the
// application's DiskTurns, and the counter of store keys.
struct ServedState {
  Serving serving;
  std::shared_ptr<MadeDiskState> disks;
  std::shared_ptr<std::atomic<StoreKey>> next_store_key =
      std::make_shared<std::atomic<StoreKey>>(1);
};
ServedState new_served_state(std::shared_ptr<disk::DiskTurns> turns);

struct MadeStoreRecord {
  StoreKey key = 0;
  blobs::api::Store store;
  MadeStoreState state;
};

struct PublisherState {
  std::filesystem::path cache_dir;
  runtime::Runtime* runtime = nullptr;  // runs the manifest stores and the detached tasks
  net::Endpoint endpoint;
  std::optional<net::Router> router;
  std::shared_ptr<RecordSlot> record;
  ServedState served;
  std::mutex manifest_store_mutex;
  std::optional<std::pair<StoreKey, blobs::api::Store>> manifest_store;  // guarded
  std::mutex made_store_mutex;
  std::optional<MadeStoreRecord> made_store;  // guarded
  DemandSender demand;
  TakeOnce<DemandReceiver> demand_receiver;
  TakeOnce<ReportReceiver> reports;
  ServedVersionWatch served_version;
  Activity activity;
  runtime::TaskHandle activity_task;
  std::shared_ptr<BlobsHandler> blobs_handler;
  std::shared_ptr<ConnectionLimit> limit;  // the three handlers'
  // How long a reader may take nothing, also while its export waits for a window's place.
  std::chrono::steady_clock::duration stall_timeout = blobs::provider::kStallTimeout;

  PublisherState(DemandReceiver d, ReportReceiver r, ServedVersionWatch w)
      : demand_receiver(std::move(d)), reports(std::move(r)), served_version(std::move(w)) {}
};

class Publisher {
 public:
  explicit Publisher(std::shared_ptr<PublisherState> state) : state_(std::move(state)) {}
  PublisherState& state() const { return *state_; }
  const net::Endpoint& endpoint() const { return state_->endpoint; }
  // The files keeper's demand channel and the readers task's report queue: each taken once.
  std::optional<DemandReceiver> take_demand() const { return state_->demand_receiver.take(); }
  std::optional<ReportReceiver> take_reports() const { return state_->reports.take(); }
  // The latest ReaderActivity and a wake-up on each change.
  runtime::WatchReceiver<ReaderActivity> watch_activity() const {
    return state_->activity.sender->subscribe();
  }
  runtime::WatchReceiver<std::optional<ServedVersionValue>> watch_served_version() const {
    return state_->served_version.subscribe();
  }

 private:
  std::shared_ptr<PublisherState> state_;
};

struct PublisherOptions {
  VorleId vorle_id;
  std::filesystem::path cache_dir;  // the vorle's cache folder (absolute)
  std::shared_ptr<disk::DiskTurns> turns;
  std::chrono::steady_clock::duration relay_only_after = kRelayOnlyAfter;
  // Tests shorten or lengthen these.
  ConnectionCaps connections = {};
  blobs::provider::ServeOptions serve = {};
};

// Starts serving a vorle on a bound endpoint: the router with its three handlers, the activity
// task and the removal of old suitcases. Nothing is published yet.
Publisher start_publisher(runtime::Runtime& runtime, net::Endpoint endpoint, PublisherOptions options);

// Makes the version the served one and answers the manifest served afterwards (the one already
// served when its manifest blob is the same). Storage "the manifest blob is not the record's"
// when the blob does not hash to the record's manifest hash; nothing changes then.
runtime::Task<std::expected<std::shared_ptr<const Manifest>, TransportError>> publish_served_version(
    const Publisher& publisher, std::vector<std::uint8_t> manifest_blob,
    std::shared_ptr<const Manifest> manifest, SignedManifestRecord record);

// Hands the made store the files keeper's version (making the store on first use): the store's
// ready set becomes that version's ready files.
void serve_version_files(const Publisher& publisher, std::shared_ptr<const Cipher> cipher,
                         ReadyVersion version);

// Makes files just made ready servable, when `version` is (by identity) the made store's
// version; dropped otherwise.
void add_ready_files(const Publisher& publisher, const std::shared_ptr<const Manifest>& version,
                     std::vector<std::pair<Hash, ReadyFile>> items);

// Waits until no read of the retired store runs, forgets it and shuts it down.
runtime::Task<void> retire_manifest_store(Serving serving, StoreKey key, blobs::api::Store store);

// Removes the folder (and all in it); a missing folder is no failure.
runtime::Task<void> publisher_task(std::filesystem::path suitcases, runtime::Runtime& runtime);

// Ends the serving: the activity task, the disk part, the router (and with it every
// connection), then the stores.
runtime::Task<void> shutdown_publisher(Publisher publisher);

// What a vorle's serving starts with: its sharing lock and node-key lock, still held (the
// serving keeps them while it runs), and the vorle's keys, the node key among them.
struct PreparedServing {
  SharingLocks locks;
  std::shared_ptr<VorleKeys> keys;
};

// The failure of the step that failed: opening the key store (the opener's own error), its
// health check, taking the locks, loading the keys.
template <class OpenError>
using PrepareServingError = std::variant<OpenError, SecretStoreError, LockError, KeyError>;

// Prepares a vorle's serving, a blocking call for the runtime's blocking pool: opens the key
// store with `open_keys` (a callable answering std::expected<std::shared_ptr<SecretStore>, E>),
// runs its health check, takes the locks in the data folder and loads the vorle's keys; the key
// store is let go at the end. The first failure is returned as is; after a failure no lock is
// left held.
template <class OpenKeys>
auto prepare_serving(const std::filesystem::path& data_folder, store::StateStore& store,
                     const VorleId& id, OpenKeys&& open_keys)
    -> std::expected<PreparedServing,
                     PrepareServingError<typename std::invoke_result_t<OpenKeys&>::error_type>> {
  using Error = PrepareServingError<typename std::invoke_result_t<OpenKeys&>::error_type>;
  auto secrets = open_keys();
  if (!secrets) return std::unexpected(Error(std::in_place_index<0>, std::move(secrets.error())));
  if (auto healthy = keyring_health_check(**secrets); !healthy) {
    return std::unexpected(Error(std::in_place_index<1>, std::move(healthy.error())));
  }
  auto locks = lock_for_sharing(data_folder, store, id);
  if (!locks) return std::unexpected(Error(std::in_place_index<2>, std::move(locks.error())));
  // On a failure the locks go out of scope here, which closes both lock files.
  auto keys = vorle_node_key(store, **secrets, locks->row);
  if (!keys) return std::unexpected(Error(std::in_place_index<3>, std::move(keys.error())));
  secrets->reset();
  return PreparedServing{std::move(*locks), std::make_shared<VorleKeys>(std::move(*keys))};
}

}  // namespace brennoak::core::transport::peer
