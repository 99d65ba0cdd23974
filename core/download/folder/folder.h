// What receiving one version into a folder means on this disk: each file's saved place and what
// lies there now (to fetch, already there, left out), the records to forget and to add, and the
// totals the receiver's own choice leaves out. Only reads the disk. Also the what-to-get view's
// rows of a listing. Blocking file-system work: run on the blocking pool, one call per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/download/files/files.h"
#include "core/download/saved_lines/saved_lines.h"
#include "core/download/saved_names/saved_names.h"
#include "core/errors/receive_errors.h"
#include "core/manifest/manifest.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core::download {

struct LeftOutTotal {
  std::string name;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // saturating
  bool operator==(const LeftOutTotal&) const = default;
};

struct FolderReceive {
  NameRules rules;  // as the case test found them
  std::vector<PlaceState> states;
  std::vector<std::optional<std::string>> saved;  // a place other than the entry's own path
  std::vector<SavedLine> lines;
  std::vector<std::string> forget;
  std::vector<LeftOutTotal> left_out_totals;
  std::vector<store::DownloadedFile> new_records;
  std::uint64_t staying_records = 0;
  std::uint64_t files_hashed = 0;  // files read to learn their content (tests, benchmarks)
};

// The name the case test makes for a moment, followed by 16 lower-case hex digits: a marker
// name, so no received file is ever saved under it.
inline constexpr std::string_view kOwnCaseName = ".brennoak-case-";

// What the case test asks the file system, a seam so that each of its answers can be tested on
// a file system that gives each spelling its own inode or where no name can be made.
struct CaseLooks {
  virtual ~CaseLooks() = default;
  // Status without following links; false when it cannot be read.
  virtual bool status(const std::filesystem::path& path, struct stat& st) = 0;
  // Makes a new file of this program's own in the folder, looks for it under its other spelling
  // and removes it: whether that spelling found it. nullopt when no file can be made there.
  virtual std::optional<bool> own_name(const std::filesystem::path& folder);
};

// Whether names in the folder the files go to (or, when it does not exist, in the nearest folder
// above it that does) differ only in letter case: asked with a name of this program's own, so
// an empty or new folder answers as the disk does; where no name can be made, told from the
// names the folder holds. The preview and the round both ask here.
bool folder_is_case_insensitive(const std::filesystem::path& folder, CaseLooks* looks = nullptr);

// The folder itself when it is one, else the nearest folder above it; none when no folder on
// the way exists.
std::optional<std::filesystem::path> nearest_folder(const std::filesystem::path& folder);
// The type of the file system that holds the folder, as the mount table names it ("ext4",
// "vfat", "fuseblk", "fuse.fusefat"); none when it cannot be told.
std::optional<std::string> file_system_type(const std::filesystem::path& folder);
// The largest file FAT holds: 4 GiB less one byte.
inline constexpr std::uint64_t kLargestFatFile = 0xFFFF'FFFFull;
// What a file system of that type allows (case left to the case test): Windows rules for names on
// FAT, exFAT and NTFS, through the kernel or FUSE, and FAT's largest file.
NameRules file_system_rules(std::string_view type);

std::expected<FolderReceive, DownloadError> receive_into_folder(
    const std::filesystem::path& folder, const Manifest& manifest,
    const std::vector<store::DownloadedFile>& recorded, const std::vector<std::string>& left_out_names,
    std::shared_ptr<const Cipher> cipher, NameRules rules);

// receive_into_folder with the rules of the folder's file system and its case test: what the
// preview and the round both run.
std::expected<FolderReceive, DownloadError> prepare_folder_receive(
    const std::filesystem::path& folder, const Manifest& manifest,
    const std::vector<store::DownloadedFile>& recorded, const std::vector<std::string>& left_out_names,
    std::shared_ptr<const Cipher> cipher);

// ---- the what-to-get view ----

using PrefixBytes = std::map<std::string, std::uint64_t>;

struct TopEntry {
  std::string path;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t to_write = 0;
  bool is_dir = false;
  bool operator==(const TopEntry&) const = default;
};

PrefixBytes listing_top_names(const Manifest& manifest);
PrefixBytes match_listing_entries(const std::vector<PlaceState>& states, const Manifest& manifest);
std::vector<TopEntry> top_level_entries(const Manifest& manifest, const std::optional<std::string>& folder,
                                        const PrefixBytes* to_write);

}  // namespace brennoak::core::download
