// What publishing needs of the vorle's serving side: the vorle's cache folder and the hand-over
// of a new served version (blob, manifest, record). The serving's publisher implements it; tests
// record what they are handed. Called from the pass's task, one call at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/errors/receive_errors.h"
#include "core/manifest/manifest.h"
#include "core/manifest/record.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::share {

using BlobBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class PublishTarget {
 public:
  virtual ~PublishTarget() = default;
  virtual const std::filesystem::path& cache_dir() const = 0;
  // Makes the version the served one; the blob's BLAKE3 hash is the record's manifest hash.
  virtual runtime::Task<std::expected<void, TransportError>> publish_served_version(
      BlobBytes blob, std::shared_ptr<const Manifest> manifest,
      const SignedManifestRecord& record) = 0;
};

// Keeps every version handed over, the last one first in line; can be told to refuse.
class RecordingPublisher final : public PublishTarget {
 public:
  struct Served {
    BlobBytes blob;
    std::shared_ptr<const Manifest> manifest;
    SignedManifestRecord record;
  };
  explicit RecordingPublisher(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}
  const std::filesystem::path& cache_dir() const override { return cache_dir_; }
  runtime::Task<std::expected<void, TransportError>> publish_served_version(
      BlobBytes blob, std::shared_ptr<const Manifest> manifest,
      const SignedManifestRecord& record) override;

  std::vector<Served> served;
  std::optional<TransportError> refuse;

 private:
  std::filesystem::path cache_dir_;
};

}  // namespace brennoak::core::share
