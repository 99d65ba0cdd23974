// The vorle's latest-manifest file (`latest-manifest.blob` in its cache folder: the enciphered
// manifest of the version announced last, written whole through `latest-manifest.blob.new`),
// and serving it again when the vorle's serving starts, before the first pass has ended.
// The blocking functions run on the blocking pool; serve_latest_version awaits them there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/blob/blob.h"
#include "core/errors/share_errors.h"
#include "core/ids/ids.h"
#include "core/manifest/manifest.h"
#include "core/share/publisher.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::share {

inline constexpr const char* kLatestManifestName = "latest-manifest.blob";
inline constexpr const char* kLatestManifestTempName = "latest-manifest.blob.new";

// Writes the blob to the temporary name, then renames it over the file. Io names the temporary
// path for a failed write, the final path for a failed rename. Not forced to disk.
std::expected<void, ShareError> write_latest_manifest(const std::filesystem::path& cache_dir,
                                                      std::span<const std::uint8_t> blob);

// The file's bytes when their BLAKE3 hash is the expected one; nothing otherwise (also when the
// file is missing, unreadable or longer than a manifest blob may be). Never fails.
std::optional<std::vector<std::uint8_t>> read_latest_manifest(
    const std::filesystem::path& cache_dir, const blobs::Hash& expected);

struct OpenedManifestBlob {
  BlobBytes blob;
  std::shared_ptr<const Manifest> manifest;
};
// Deciphers (Cipher on a format error) and decodes (Manifest) a manifest blob.
std::expected<OpenedManifestBlob, ShareError> open_manifest_blob(std::vector<std::uint8_t> blob,
                                                                 std::shared_ptr<const Cipher> cipher);

struct LatestMark {
  std::optional<store::VersionRef> latest;  // manifest hash and seq of the stored record
};
std::expected<LatestMark, ShareError> latest_version_mark(store::StateStore& store,
                                                          const VorleId& id);

enum class ServedAgain { Served, NothingToServe };
// Serves the stored record's version from the latest-manifest file when the file is that
// version; logs "serving the latest version again" (INFO, seq and partial).
runtime::Task<std::expected<ServedAgain, ShareError>> serve_latest_version(
    runtime::BlockingPool& pool, std::shared_ptr<store::StateStore> store, VorleId id,
    std::array<std::uint8_t, 32> vorle_key, PublishTarget& publisher);

}  // namespace brennoak::core::share
