// The joined state of a received vorle as the download reads and writes it: its row made or
// brought up to date before a download, and the records of landed files stored in groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/errors/receive_errors.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

// Records are stored at most this many per store call (one transaction).
inline constexpr std::size_t kRecordGroup = 256;

// Stores records in consecutive groups of at most kRecordGroup, one call each; earlier groups stay
// stored when a later one fails. Blocking.
std::expected<void, DownloadError> record_downloaded_files(store::StateStore& store, const VorleId& id,
                                                           const std::vector<store::DownloadedFile>& records);

// Makes sure the joined row fits the caller: made when missing, refused when the application
// receives it and the caller is the command-line program, the folder and kind brought up to date.
runtime::Task<std::expected<void, DownloadError>> load_joined(runtime::Runtime& rt, std::shared_ptr<store::StateStore> store,
                                                              const VorleId& id, std::filesystem::path folder,
                                                              std::uint64_t now_ms, store::OwningProgram kind);

}  // namespace brennoak::core::download
