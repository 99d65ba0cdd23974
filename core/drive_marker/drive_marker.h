// The drive marker: the file ".brennoak-drive" directly inside a vorle's folder, holding the
// vorle id as 64 lower-case hex digits and no line end. It is how a vorle's folder is known
// after the user renamed or moved it, and the proof asked for before the folder is deleted.
// Blocking file-system calls: run them on the blocking pool or another non-async thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/ids/ids.h"

namespace brennoak::core {

inline constexpr const char* kDriveMarkerName = ".brennoak-drive";

// A failure to write the marker; the sharing work carries it as its own `Io`.
struct MarkerIoError {
  std::filesystem::path path;
  std::error_code source;
  std::string text;  // the failure's words when it is not the system's
  std::string message() const;  // "I/O error on <path>: <source>"
};

// Writes the marker naming the id over what it held (exactly 64 bytes stay) and syncs it.
std::expected<void, MarkerIoError> write_drive_marker(const std::filesystem::path& folder,
                                                      const VorleId& id);

// Whether the folder's marker names the id, white space around it allowed. A marker that is
// missing, unreadable or not UTF-8 names nothing.
bool drive_marker_names(const std::filesystem::path& folder, const VorleId& id);

// The same for a folder already open (a directory descriptor), read relative to it.
bool drive_marker_names_at(int folder_fd, const VorleId& id);

}  // namespace brennoak::core
