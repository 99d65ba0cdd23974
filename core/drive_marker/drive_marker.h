// The drive marker: the file ".brennoak-drive" directly inside a vorle's folder, holding the
// vorle id as 64 lower-case hex digits and no line end. It is how a vorle's folder is known
// after the user renamed or moved it, and the proof asked for before the folder is deleted.
// Blocking file-system calls: run them on the blocking pool or another non-async thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors/share_errors.h"
#include "core/ids/ids.h"

namespace brennoak::core {

inline constexpr const char* kDriveMarkerName = ".brennoak-drive";

// Writes the marker naming the id over what it held (exactly 64 bytes stay) and syncs it. The
// marker is opened relative to the opened folder without following a link, and anything there
// that is not a regular file is refused untouched; every failure is ShareError Io on the marker.
std::expected<void, ShareError> write_drive_marker(const std::filesystem::path& folder,
                                                   const VorleId& id);

// Whether the folder's marker names the id, white space around it allowed. A marker that is
// missing, unreadable or not UTF-8 names nothing.
bool drive_marker_names(const std::filesystem::path& folder, const VorleId& id);

// The same for a folder already open (a directory descriptor), read relative to it.
bool drive_marker_names_at(int folder_fd, const VorleId& id);

// The total size of the files under a path that the manifest walk lists (sizes read following
// links, as the walk's files may be reached through the root): ShareError Manifest when the walk
// fails, Io on a file whose size cannot be read.
std::expected<std::uint64_t, ShareError> bytes_under(const std::filesystem::path& path);

}  // namespace brennoak::core
