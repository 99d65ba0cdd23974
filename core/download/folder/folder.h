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

// The two status reads of the case test, a seam so that both of its answers can be tested on a
// file system that gives each spelling its own inode.
struct CaseLooks {
  virtual ~CaseLooks() = default;
  // Status without following links; false when it cannot be read.
  virtual bool status(const std::filesystem::path& path, struct stat& st) = 0;
};

// Whether names in (or, when it does not exist, above) the folder differ only in letter case.
bool folder_is_case_insensitive(const std::filesystem::path& folder, CaseLooks* looks = nullptr);

std::expected<FolderReceive, DownloadError> receive_into_folder(
    const std::filesystem::path& folder, const Manifest& manifest,
    const std::vector<store::DownloadedFile>& recorded, const std::vector<std::string>& left_out_names,
    std::shared_ptr<const Cipher> cipher, NameRules rules);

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
