// The entry step of one fetched file: its blob deciphered into place on the blocking pool, at
// most one step per blob hash at a time (the caller keeps to that), its outcome taken once by the
// landing. Started and awaited on the round's task.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/download/round/parts.h"
#include "platform/runtime/channel.h"

namespace brennoak::core {
class Spread;
}

namespace brennoak::core::download {

// Deciphers the fetched blob into `plain_file`, checks its size, sets its time, syncs it and
// moves it to `saved_as`, replacing only what `expected` allows (an own copy checked with
// `aids`, its folder synced through them). The new stamp when placed;
// none when the place held something else (the plain file is then gone). Blocking. A long blob
// is deciphered side by side through `spread` when given; with `blob_bytes` the blob is read
// from memory and there is no blob file.
std::expected<std::optional<FileStamp>, DownloadError> land_file(
    const Cipher& cipher, std::filesystem::path blob_file, std::filesystem::path plain_file,
    const std::filesystem::path& receive_folder, std::string saved_as, const ManifestEntry& entry,
    const PlaceState& expected, const LandingAids& aids = {}, const Spread* spread = nullptr,
    std::optional<std::span<const std::uint8_t>> blob_bytes = std::nullopt);

using LandResult = std::expected<std::optional<FileStamp>, DownloadError>;
// The step's answer, or how it was lost.
using StepResult = std::expected<LandResult, runtime::BlockingError>;

struct PendingEntry {
  FileRecord file;
  runtime::OneshotReceiver<StepResult> outcome;
};

// Starts the step of a fetched file (its folder's sync deferred to `syncs`, a long blob
// deciphered side by side through `spread`, the round's opened `folders` looked at again instead
// of opened afresh) and returns at once.
PendingEntry run_entry_blocking(const RoundContext& cx, FileRecord file, FetchedFiles fetched,
                                std::shared_ptr<FolderSyncs> syncs, std::shared_ptr<const Spread> spread,
                                std::shared_ptr<LandingFolders> folders = nullptr);

// The step's outcome. A step that threw or was lost to the runtime's shutdown ends the awaiting
// task with that fatal error ("placing a file was cancelled: {reason}"), never an error value.
runtime::Task<LandResult> entry_outcome(PendingEntry& entry);

}  // namespace brennoak::core::download
