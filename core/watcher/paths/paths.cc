/*
 * Turns a slash-separated relative path into one below a base folder, and reads a folder's entries
 * one at a time. FolderListing owns the open directory handle, and next_readable_entry draws names
 * from it until it answers nothing.
 */
#include "core/watcher/paths/paths.h"

#include <cerrno>
#include <cstring>

namespace brennoak::core {

std::expected<std::filesystem::path, ManifestError> join_relative_path(
    const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path out = base;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part stands for an empty path or for a leading, trailing or doubled slash, so "",
    // "/a", "a/" and "a//b" are all refused.
    if (part.empty() || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos) {
      return std::unexpected(ManifestError::invalid_path(std::string(relative)));
    }
    // The part holds no slash, so it cannot be an absolute path, which would replace out instead
    // of extending it.
    out /= std::filesystem::path(std::string(part));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::expected<FolderListing, std::error_code> FolderListing::open(
    const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return FolderListing(dir);
}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first or it would leak; the check above keeps
    // self-assignment from closing the one it keeps.
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string> next_readable_entry(FolderListing& listing) {
  if (listing.dir_ == nullptr) return std::nullopt;
  // A failing read is skipped, but a listing that fails again and again is over: readdir does
  // not always move past what it could not read.
  int failures = 0;
  for (;;) {
    // readdir answers null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.dir_);
    if (entry == nullptr) {
      if (errno == 0 || ++failures > 16) return std::nullopt;
      continue;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
}

}  // namespace brennoak::core
