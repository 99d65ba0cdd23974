// Landing one received file: the fetched blob is deciphered into a new file, its size checked,
// its time set, its content made durable, the file placed at its saved place, and the fetched
// blob removed. A job of the blocking pool; takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/blob/blob.h"
#include "core/errors/receive_errors.h"

namespace brennoak::core {

class Spread;

struct LandingRequest {
  std::filesystem::path blob_path;  // the fetched, enciphered blob
  std::filesystem::path new_path;   // the file to write (its partial place)
  std::string entry_path;           // '/'-separated, as in the manifest
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds
  std::filesystem::path receive_folder;
  // Puts the finished file at the entry's saved place, never through a symbolic link (the
  // saving of received files gives it, with the download's state).
  std::function<std::expected<void, DownloadError>(const std::string& entry_path,
                                                   const std::filesystem::path& new_path,
                                                   const std::filesystem::path& receive_folder)>
      place;
  // Where a long blob's chunks are deciphered side by side, a window at a time; none: one by
  // one on the calling thread.
  const Spread* spread = nullptr;
  // A long blob's file is read through a mapping of it where the system gives one; false: by
  // reads alone, as where it does not.
  bool map_blob = true;
  // The blob held in memory (a small one, read out of the batch store): read from here, and no
  // blob file is opened or removed.
  std::optional<std::span<const std::uint8_t>> blob_bytes = std::nullopt;
  // The folder both files are in, opened by the caller once it saw that folder is its own: the
  // files are opened in it by their names, never by a path a swapped folder could redirect.
  // -1: by their paths.
  int folder_fd = -1;
  // Puts a finished file that has no name yet (open as `new_fd`) at its saved place, as `place`
  // does. Given with `folder_fd`, the new file is made in that folder without a name (O_TMPFILE)
  // where the file system can, and takes its name only at its place: nothing is added to, or
  // looked through in, the folder many landings share, and a crash leaves nothing of it there.
  // A failure that leaves the new file (a damaged blob) gives it its name in the folder first.
  std::function<std::expected<void, DownloadError>(const std::string& entry_path,
                                                   const std::filesystem::path& new_path, int new_fd,
                                                   const std::filesystem::path& receive_folder)>
      place_unnamed = nullptr;
};

std::expected<void, DownloadError> decipher_to_file(const LandingRequest& request, const Cipher& cipher);

}  // namespace brennoak::core
