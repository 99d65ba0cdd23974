// Sharing's work joined to the vorle's peer publisher: publishing hands versions to it, and the
// files keeper follows its served-version watch, takes its demand channel and hands it ready
// files. Made once per serving; any task.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "core/share/files_keeper/keeper.h"
#include "core/share/publisher.h"
#include "core/share/reports.h"
#include "core/transport/peer/publisher.h"

namespace brennoak::core::share {

class PeerPublishTarget final : public PublishTarget {
 public:
  explicit PeerPublishTarget(transport::peer::Publisher publisher)
      : publisher_(std::move(publisher)), cache_dir_(publisher_.state().cache_dir) {}
  const std::filesystem::path& cache_dir() const override { return cache_dir_; }
  runtime::Task<std::expected<void, TransportError>> publish_served_version(
      BlobBytes blob, std::shared_ptr<const Manifest> manifest,
      const SignedManifestRecord& record) override;

 private:
  transport::peer::Publisher publisher_;
  std::filesystem::path cache_dir_;
};

class PeerKeeperPublisher final : public KeeperPublisher {
 public:
  // Starts the task that turns the watch's changes into items; it ends with the watch.
  static std::shared_ptr<PeerKeeperPublisher> make(transport::peer::Publisher publisher,
                                                   runtime::Executor ex);
  std::optional<ServedFiles> served_files() override;
  runtime::Receiver<Unit>& served_changes() override { return *changes_rx_; }
  void serve_version_files(std::shared_ptr<const Cipher> cipher,
                           const ReadyVersion& version) override;
  void serve_made_files(const VersionFiles& files, const blobs::Hash& hash,
                        const ReadyFile& file) override;
  std::optional<std::chrono::steady_clock::time_point> not_ready_at() override;

 private:
  explicit PeerKeeperPublisher(transport::peer::Publisher publisher)
      : publisher_(std::move(publisher)) {}
  std::shared_ptr<const Manifest> manifest_of(const VersionFiles& files);

  transport::peer::Publisher publisher_;
  std::optional<runtime::Receiver<Unit>> changes_rx_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<const Manifest>> seen_;  // the last versions read, newest last
};

// Moves the sealed reports the publisher queued into the reports loop's channel, waiting for
// room there; ends when either side ends.
runtime::Task<void> forward_reports(transport::peer::ReportReceiver from,
                                    runtime::Sender<SealedReport> to);

// Moves the publisher's demands into a channel of the keeper's, until either side ends.
runtime::Task<void> forward_demands(transport::DemandReceiver from, runtime::Sender<Demand> to);

}  // namespace brennoak::core::share
