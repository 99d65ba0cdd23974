// Small path helpers of the watcher that other modules use too: a manifest path placed under a
// folder (`join_relative_path`, also used when received files land) and reading a folder listing
// past entries that cannot be read (`next_readable_entry`). join_relative_path is pure; a
// listing blocks on the file system and belongs to one thread at a time.
#pragma once

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/manifest/manifest.h"

namespace brennoak::core {

// The base with each '/'-separated part of `relative` appended as one component. Parts come from
// peers' manifests, so a part that is empty, ".", ".." or holds U+0000 is refused (InvalidPath)
// rather than allowed to climb out of the base or name it.
std::expected<std::filesystem::path, ManifestError> join_relative_path(
    const std::filesystem::path& base, std::string_view relative);

// An open folder listing; closed when dropped.
class FolderListing {
 public:
  static std::expected<FolderListing, std::error_code> open(const std::filesystem::path& folder);
  FolderListing(FolderListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

 private:
  friend std::optional<std::string> next_readable_entry(FolderListing& listing);
  explicit FolderListing(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

// The listing's next entry name as raw bytes ("." and ".." left out), or none at the end.
// An entry that cannot be read is passed over; a listing that keeps failing counts as ended.
std::optional<std::string> next_readable_entry(FolderListing& listing);

}  // namespace brennoak::core
