// The entry step of one fetched file: its blob deciphered into place on the blocking pool, at
// most one step per blob hash at a time (the caller keeps to that), its outcome taken once by the
// landing. Started and awaited on the round's task.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "core/download/round/parts.h"
#include "platform/runtime/channel.h"

namespace brennoak::core::download {

using LandResult = std::expected<std::optional<FileStamp>, DownloadError>;
// The step's answer, or how it was lost.
using StepResult = std::expected<LandResult, runtime::BlockingError>;

struct PendingEntry {
  FileRecord file;
  std::shared_ptr<runtime::OneshotReceiver<StepResult>> outcome;
};

// Starts the step of a fetched file (its folder's sync deferred to `syncs`, a long blob
// deciphered side by side through `spread`) and returns at once.
PendingEntry run_entry_blocking(const RoundContext& cx, FileRecord file, FetchedFiles fetched,
                                std::shared_ptr<FolderSyncs> syncs, std::shared_ptr<const Spread> spread);

// The step's outcome. A step that threw or was lost to the runtime's shutdown ends the awaiting
// task with that fatal error ("placing a file was cancelled: {reason}"), never an error value.
runtime::Task<LandResult> entry_outcome(PendingEntry& entry);

}  // namespace brennoak::core::download
