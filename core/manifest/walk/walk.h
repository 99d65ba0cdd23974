// Walking a vorle's roots (its own folder and its linked entries) into the sorted list of files
// its manifests list, with the names that are never shared. Folders are opened one component at
// a time below the root without following symbolic links, and each file's device and inode are
// kept, so that later opens can tell a file swapped for another (or for a link) from the one
// walked. Blocking file-system work: run on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/manifest/manifest.h"

namespace brennoak::core {

// Which file the walk met: device and inode.
struct WalkedFileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const WalkedFileId&) const = default;
};

using WalkVisitor =
    std::function<std::expected<void, ManifestError>(const std::filesystem::path&, WalkedFileId)>;

// Calls the visitor with the full path of every regular file under the root that is shared, in
// the order the system lists each folder, depth first; the first error ends the walk. The root
// is followed when it is a symbolic link; nothing below it is.
std::expected<void, ManifestError> walk_root(const std::filesystem::path& root,
                                             const WalkVisitor& visitor);
// The same walk, giving each file's size as the walk read it.
using SizedWalkVisitor = std::function<std::expected<void, ManifestError>(
    const std::filesystem::path&, WalkedFileId, std::uint64_t size)>;
std::expected<void, ManifestError> walk_root_sized(const std::filesystem::path& root,
                                                   const SizedWalkVisitor& visitor);

// The manifest form ('/'-joined, checked) of a path below the root.
std::expected<std::string, ManifestError> relative_entry_path(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

bool is_never_shared_name(std::string_view name);
bool is_valid_utf8(std::string_view text);

// A linked entry as the walk needs it (a row of linked entries).
struct LinkedRoot {
  std::string name;
  std::filesystem::path path;
  bool is_dir = false;
  std::optional<std::uint64_t> disk;  // st_dev when it was linked
};

bool linked_entry_unusable(const LinkedRoot& entry);
// Whether an entry has this name, both compared after Unicode lowercasing.
bool has_linked_entry_named(std::span<const LinkedRoot> entries, std::string_view name);

struct CatalogueRoot {
  std::filesystem::path path;
  std::optional<std::string> name;  // none for the own folder
  bool is_dir = true;
};

struct CatalogueFile {
  std::string path;
  bool kept = false;       // listed from its last recorded state: its entry cannot be read now
  std::uint32_t root = 0;  // meaningless when kept
  WalkedFileId id;         // what the walk met; zero when kept
};

struct VorleWalk {
  std::vector<CatalogueFile> files;  // strictly ascending by path bytes
  std::vector<CatalogueRoot> roots;  // 0 the own folder, then the usable linked entries
  std::vector<std::string> unusable_entries;
  std::vector<std::string> shadowed_names;
};

std::expected<VorleWalk, ManifestError> walk_vorle_roots(
    const std::filesystem::path& own_folder, std::span<const LinkedRoot> linked,
    std::span<const std::string> recorded_paths);

// The same from the rows of linked entries and of owned files.
template <class LinkedRow, class OwnedRow>
std::expected<VorleWalk, ManifestError> walk_vorle_roots(const std::filesystem::path& own_folder,
                                                         std::span<const LinkedRow> linked,
                                                         std::span<const OwnedRow> recorded) {
  std::vector<LinkedRoot> roots;
  for (const auto& e : linked) roots.push_back(LinkedRoot{e.name, e.path, e.is_dir, e.disk});
  std::vector<std::string> paths;
  for (const auto& r : recorded) paths.push_back(r.path);
  return walk_vorle_roots(own_folder, std::span<const LinkedRoot>(roots),
                          std::span<const std::string>(paths));
}

// The full path of a walked file: the root's path joined with its components (after the entry's
// name for a linked folder; the root itself for a linked file).
std::filesystem::path catalogue_full_path(const std::filesystem::path& own_folder,
                                          const VorleWalk& walk, const CatalogueFile& file);

// Opens a walked file for reading below its root, one component at a time, following no
// symbolic link; the opened file must be the one the walk met. A link, a missing component or
// another file gives the error "no such file or directory"; other failures their own error.
std::expected<int, std::error_code> open_walked_file(const CatalogueRoot& root,
                                                 const CatalogueFile& file);

// Opens walked files as open_walked_file does, and gives each one's status with it. The folder
// of the last file opened stays open (checked as the walk met it, and never a link), so that the
// files after it in the same folder cost one open each. One opener per run of files.
class WalkedFileOpener {
 public:
  WalkedFileOpener() = default;
  ~WalkedFileOpener();
  WalkedFileOpener(const WalkedFileOpener&) = delete;
  WalkedFileOpener& operator=(const WalkedFileOpener&) = delete;
  std::expected<int, std::error_code> open(const CatalogueRoot& root, const CatalogueFile& file,
                                           struct stat& st);

 private:
  void forget_folder();
  int folder_fd_ = -1;
  std::uint32_t folder_root_ = 0;
  std::string folder_;  // the file path up to and with its last '/'
};

}  // namespace brennoak::core
