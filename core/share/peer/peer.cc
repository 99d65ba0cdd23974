/*
 * Joins sharing to the transport's peer publisher in both directions. Outward, versions and ready
 * files are passed on, the latter converted to the transport's types. Inward, watch changes,
 * reports and demands are pumped into channels by coroutines that end when either side closes.
 * Ready files go out only for a version that served_files has read, because that call remembers
 * the manifest they belong to.
 */
#include "core/share/peer/peer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace brennoak::core::share {

runtime::Task<std::expected<void, TransportError>> PeerPublishTarget::publish_served_version(
    BlobBytes blob, std::shared_ptr<const Manifest> manifest, const SignedManifestRecord& record) {
  std::vector<std::uint8_t> bytes = *blob;
  auto r = co_await transport::peer::publish_served_version(publisher_, std::move(bytes),
                                                            std::move(manifest), record);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, TransportError>{};
}

std::shared_ptr<PeerKeeperPublisher> PeerKeeperPublisher::make(transport::peer::Publisher publisher,
                                                               runtime::Executor ex) {
  auto out = std::shared_ptr<PeerKeeperPublisher>(new PeerKeeperPublisher(publisher));
  auto [tx, rx] = runtime::unbounded_channel<Unit>();
  out->changes_rx_.emplace(std::move(rx));
  auto watch = publisher.watch_served_version();
  // Captures nothing: the watch and sender are parameters, so they live in the coroutine's frame
  // after the lambda is gone. No pointer to out is held, so the task does not keep the object
  // alive.
  auto follow = [](runtime::WatchReceiver<std::optional<transport::ServedVersionValue>> watch,
                   runtime::Sender<Unit> tx) -> runtime::Task<void> {
    while (co_await watch.changed()) {
      if (!tx.try_send(Unit{})) co_return;
    }
  };
  asio::co_spawn(ex, follow(std::move(watch), std::move(tx)), asio::detached);
  return out;
}

std::optional<ServedFiles> PeerKeeperPublisher::served_files() {
  auto value = publisher_.watch_served_version().borrow();
  if (!value || !value->manifest) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // Only the newest is compared, so repeated reads of one version add nothing. With four held,
    // reading a fifth drops the oldest, whose files can then no longer be matched.
    if (seen_.empty() || seen_.back() != value->manifest) {
      seen_.push_back(value->manifest);
      if (seen_.size() > 4) seen_.pop_front();
    }
  }
  ServedFiles out;
  // Points at the entries but shares ownership of the whole manifest; the address of entries is
  // also what manifest_of looks up.
  out.files = VersionFiles(value->manifest, &value->manifest->entries);
  out.identity = value->id.bytes;
  return out;
}

// Matches by the address of the entries, not by content: an equal list held elsewhere gives null.
// The manifests in seen_ are kept alive, so their addresses cannot be reused meanwhile.
std::shared_ptr<const Manifest> PeerKeeperPublisher::manifest_of(const VersionFiles& files) {
  std::lock_guard lock(mutex_);
  for (const auto& m : seen_) {
    if (&m->entries == files.get()) return m;
  }
  return nullptr;
}

void PeerKeeperPublisher::serve_version_files(std::shared_ptr<const Cipher> cipher,
                                              const ReadyVersion& version) {
  auto manifest = manifest_of(version.files);
  if (!manifest) return;
  transport::ReadyVersion out;
  out.roots = version.roots;
  out.files = manifest;
  for (const auto& [hash, file] : version.ready) {
    out.ready.emplace(hash, transport::ReadyFile{file.plaintext_hash, file.file_index,
                                                       file.state});
  }
  out.identity.bytes = version.identity;
  transport::peer::serve_version_files(publisher_, std::move(cipher), std::move(out));
}

void PeerKeeperPublisher::serve_made_files(const VersionFiles& files, const blobs::Hash& hash,
                                           const ReadyFile& file) {
  auto manifest = manifest_of(files);
  if (!manifest) return;
  transport::peer::add_ready_files(
      publisher_, manifest,
      {{hash, transport::ReadyFile{file.plaintext_hash, file.file_index, file.state}}});
}

std::optional<std::chrono::steady_clock::time_point> PeerKeeperPublisher::not_ready_at() {
  auto& served = *publisher_.state().served.serving.state;
  std::lock_guard lock(served.mutex);
  return served.not_ready_at;
}

runtime::Task<void> forward_reports(transport::peer::ReportReceiver from,
                                    runtime::Sender<SealedReport> to) {
  for (;;) {
    auto queued = co_await from.recv();
    if (!queued) co_return;
    // Waits for room: the readers task takes one report at a time, and every report the server
    // took must be kept.
    auto sent = co_await to.send(std::move(queued->report));
    if (!sent) co_return;
  }
}

runtime::Task<void> forward_demands(transport::DemandReceiver from, runtime::Sender<Demand> to) {
  for (;;) {
    auto note = co_await from.recv();
    if (!note) co_return;
    // Any kind other than Asked and Closed takes the last branch, so a kind without hash and
    // changed would not compile.
    Demand d = std::visit(
        [](const auto& n) -> Demand {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, transport::demand::Asked>) {
            return demand::Asked{n.hash, n.served};
          } else if constexpr (std::is_same_v<T, transport::demand::Closed>) {
            return demand::Closed{};
          } else {
            return demand::Withdrawn{n.hash, n.changed};
          }
        },
        *note);
    // Unlike forward_reports this does not wait for room; the first refused item ends the loop.
    if (!to.try_send(std::move(d))) co_return;
  }
}

}  // namespace brennoak::core::share
