// Copies onto a vorle's folder: refusing what may not go on the vorle, checking that it fits,
// copying trees with their files' times and permission bits while reporting progress, choosing a
// free name for a taken one, clearing half-made copies (".brennoak-copying-<n>"), listing the
// folder's entries and removing one. Nothing is written, renamed or deleted outside the vorle's
// folder, through a link or across a mount. All blocking: run on the blocking pool, one copy per
// vorle at a time (the window commands see to that).
#pragma once

#include <stdio.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/share_errors.h"
#include "core/paths/paths.h"

namespace brennoak::core {

inline constexpr const char* kCopyingPrefix = ".brennoak-copying-";
// A replaced entry waits under this prefix and its name where renames cannot exchange two
// entries, until the copy has its name.
inline constexpr const char* kReplacedPrefix = ".brennoak-replaced-";

struct DriveEntry {
  std::string name;
  std::uint64_t size = 0;  // a folder: everything under it
  bool is_dir = false;
  bool operator==(const DriveEntry&) const = default;
};

struct CopyProgress {
  std::uint64_t done = 0;   // bytes copied so far in this call
  std::uint64_t total = 0;  // bytes of everything chosen
};

// Called with (done, total) after every chunk written.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// For tests: called after a replacing copy took the old entry's name and before the old entry,
// now under the temporary name, is removed.
using AfterSwap = std::function<void()>;

// Copies each path into the folder, in order, under its own name (replace: the existing entry of
// that name is swapped out, unless a linked entry has it in any letter case; keep both: the
// first free numbered name). Answers the final names. Copies placed before a failure stay; the
// user's entry is never removed before its replacement has its name, and an old entry that then
// cannot be removed is left, with a warning, to clear_cut_short_copies.
std::expected<std::vector<std::string>, DriveCopyError> add_to_drive(
    const std::filesystem::path& folder, std::uint64_t room, const std::vector<std::string>& taken,
    const std::vector<std::filesystem::path>& paths, bool replace, const ProgressCallback& progress,
    const AfterSwap& after_swap = {}, RenameCall rename = ::renameat2);

// Copies a file or a folder tree to a destination that must not exist; links, devices, sockets
// and pipes inside are left out, and names never shared are skipped.
std::expected<void, DriveCopyError> copy_tree(const std::filesystem::path& source,
                                              const std::filesystem::path& destination,
                                              CopyProgress& progress,
                                              const ProgressCallback& callback);

// Removes what interrupted copies left behind; never fails.
void clear_cut_short_copies(const std::filesystem::path& folder);

// NotCopyable "it is already on the vorle" for a path inside the folder or holding it.
std::expected<void, DriveCopyError> check_not_on_vorle(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths);

// A chosen path as the entry it names: "…/dir/" names "…/dir"; the root stays "/".
std::filesystem::path chosen_entry(const std::filesystem::path& path);

// The names of the chosen paths already in the folder, in the order of `paths`.
std::vector<std::string> collect_names(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& paths);

// The folder's files and folders, sorted by name bytes; names never shared are left out.
std::expected<std::vector<DriveEntry>, DriveCopyError> list_vorle_entries(
    const std::filesystem::path& folder);

// The folder's `used` bytes (as bytes_under counts them) and its entries (as
// list_vorle_entries gives them) from one walk: a listed folder's size is what the walk found
// below it. A failure of the walk is the Share alternative (bytes_under's error).
struct VorleListing {
  std::uint64_t used = 0;
  std::vector<DriveEntry> entries;
};
std::expected<VorleListing, DriveCopyError> list_vorle_entries_and_used(
    const std::filesystem::path& folder);

// Removes one entry of the folder, a folder with everything in it that lies on the same file
// system; a link is removed itself. A name holding '/' or '\', empty, "." or ".." is NotOnVorle.
std::expected<void, DriveCopyError> remove_named_entry(const std::filesystem::path& folder,
                                                       const std::string& name);

// Removes a file, or a folder with everything in it on its own file system; failures ignored.
void remove_path_quietly(const std::filesystem::path& path);

}  // namespace brennoak::core
