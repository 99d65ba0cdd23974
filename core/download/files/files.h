// Keeping every write of a receive inside its folder: places joined without passing a symbolic
// link, listings whose paths could climb out refused whole, finished temporary files moved to
// their place only while it is free or still the receiver's own unchanged copy, copies made from
// a file already in the folder, and the planner's look at a candidate place. Blocking
// file-system work: run on the blocking pool; a ReceiveContext is used by one thread.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>
#include <array>
#include <atomic>

#include "blobs/hash/hash.h"
#include "core/blob/blob.h"
#include "core/download/folder/disk/disk.h"
#include "core/errors/receive_errors.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/manifest/manifest.h"

namespace brennoak::core::download {

// What identifies an unchanged file: size, mtime_ns, ctime_ns, read without following links.
using FileStamp = FileState;
inline FileStamp file_stamp(const struct stat& st) { return file_state(st); }
// Whether the file system keeps change times apart from modification times (FAT and many FUSE
// mounts do not): without them a same-size edit within one time step leaves the stamp as it was.
inline bool change_time_kept(const struct stat& st) {
  return st.st_ctim.tv_sec != st.st_mtim.tv_sec || st.st_ctim.tv_nsec != st.st_mtim.tv_nsec;
}

// What lies at a received file's saved place; the numbers are part of the interface.
struct PlaceState {
  enum Kind : std::uint8_t { Free = 0, OwnCopy = 1, InPlace = 2, Occupied = 3, Unsavable = 4, LeftOut = 5 };
  Kind kind = Free;
  FileStamp stamp{};  // OwnCopy: the stamp seen when the place was checked
  // OwnCopy: the blob hash recorded for it. Where change times are not kept the stamp cannot
  // tell an edit, so the content is checked against this before the copy is replaced (none: a
  // caller with no record, and the stamp alone decides).
  std::optional<blobs::Hash> recorded = std::nullopt;

  static PlaceState own_copy(FileStamp stamp, std::optional<blobs::Hash> recorded = std::nullopt) {
    return PlaceState{OwnCopy, stamp, recorded};
  }
  bool operator==(const PlaceState&) const = default;
};
// "free", "own-copy", "in-place", "occupied", "unsavable", "left-out".
std::string_view place_state_word(PlaceState::Kind kind);

inline constexpr std::string_view kPartialName = ".brennoak-partial";
inline constexpr std::string_view kHereName = ".brennoak-here";
inline constexpr std::string_view kReceivedName = ".brennoak-received";

// The per-receive view of a folder: the no-follow walker with its folder cache, the answers of
// path_kind per place, and the blob hashes of files found at places (each file read once).
class ReceiveContext {
 public:
  ReceiveContext(const std::filesystem::path& folder, std::shared_ptr<const Cipher> cipher,
                 const Manifest* manifest);
  ReceiveContext(const ReceiveContext&) = delete;
  ReceiveContext& operator=(const ReceiveContext&) = delete;

  const std::filesystem::path& folder() const { return root_.path(); }
  const ReceiveRoot& root() const { return root_; }
  FolderLooks& looks() { return looks_; }
  const Manifest* manifest() const { return manifest_; }
  const std::shared_ptr<const Cipher>& cipher() const { return cipher_; }

  // Counters for tests and benchmarks: files opened to hash them.
  std::uint64_t files_hashed() const { return files_hashed_; }

 private:
  friend std::optional<blobs::Hash> place_blob_hash(ReceiveContext&, std::string_view);
  friend int path_kind(ReceiveContext&, std::string_view, bool, std::size_t);
  ReceiveRoot root_;
  FolderLooks looks_;
  std::shared_ptr<const Cipher> cipher_;
  const Manifest* manifest_;
  std::unordered_map<std::string, std::optional<blobs::Hash>> hashes_;
  std::unordered_map<std::string, std::uint8_t> kinds_;  // place -> 0 absent, 1 taken, 2 folder, 3 link
  std::uint64_t files_hashed_ = 0;
};

// The folder joined with the relative path, every folder on the way and the place itself seen
// not to be a symbolic link; else "refusing to write {path}: it would pass through a symbolic link".
std::expected<std::filesystem::path, DownloadError> join_without_links(
    const std::filesystem::path& folder, std::string_view relative);
// The same under a receive folder opened once for many places.
std::expected<std::filesystem::path, DownloadError> join_without_links(const ReceiveRoot& root,
                                                                      std::string_view relative);
// The same through the context's cache of folders.
std::expected<std::filesystem::path, DownloadError> walk_path_no_links(ReceiveContext& context,
                                                                      std::string_view relative);

// Every path of the listing made of plain components (no empty, "." or "..", no NUL or
// backslash); else the refusal naming the first bad path.
std::expected<void, DownloadError> check_listing_paths(const Manifest& manifest);

// Whether `file` is a name right in the receive folder's partial folder. Paths joined as a round
// joins them (the receive folder, "/", the partial folder's name, "/", a name) are told from
// their texts; any other way of writing them is compared as normalised paths.
bool in_partial_folder(const std::filesystem::path& receive_folder, const std::filesystem::path& file);

// The partial folder is the receiver's own only while its here mark is a regular file in it
// (looked at without following a link); else the not-found I/O error naming the folder.
std::expected<void, DownloadError> check_here_mark(const std::filesystem::path& partial_folder);
// The partial folder opened without following a link, once its here mark is seen in it: the
// folder temporary files are made in, by name, whatever becomes of its path meanwhile.
std::expected<Fd, DownloadError> open_partial_folder(const std::filesystem::path& partial_folder);

// Folders that took a landing's rename and still have to be synced: one sync per folder for a
// group of landings, before the group's records are committed. Shared between threads.
class FolderSyncs {
 public:
  // Keeps the folder of `place` (open as `folder_fd`, its descriptor duplicated) for the next
  // flush; errors name that folder under the receive folder.
  std::expected<void, DownloadError> add(int folder_fd, const std::filesystem::path& receive_folder,
                                         std::string_view place);
  // As add, the folder's device and inode known already.
  std::expected<void, DownloadError> add(int folder_fd, std::uint64_t dev, std::uint64_t ino,
                                         const std::filesystem::path& receive_folder, std::string_view place);
  // Syncs every kept folder once and forgets them all; the first failure is the error.
  std::expected<void, DownloadError> flush();
  std::size_t pending() const;
  std::uint64_t synced() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<Fd, std::filesystem::path>> folders_;
  std::uint64_t synced_ = 0;
};

// The receive folder and its partial folder, opened once for the landings of one round and
// shared by its landing threads: no landing opens either again by its path. Before a landing
// makes anything in the partial folder it is seen to be still the one at the receive folder's
// path and still ours (`check`), so a folder replaced during the round takes nothing.
class LandingFolders {
 public:
  explicit LandingFolders(std::filesystem::path receive_folder);
  LandingFolders(const LandingFolders&) = delete;
  LandingFolders& operator=(const LandingFolders&) = delete;

  const std::filesystem::path& receive_folder() const { return receive_folder_; }
  const std::filesystem::path& partial_folder() const { return partial_folder_; }
  // Both folders, opened on the first call that can open them (the partial folder without
  // following a link, once its here mark is seen in it); then the partial folder's descriptor.
  // The receive folder's path still leads to the opened folder, its ".brennoak-partial" is still
  // the opened partial folder (looked at without following a link) and its here mark is still
  // there; else the not-found I/O error naming the partial folder, as open_partial_folder gives.
  std::expected<int, DownloadError> check();
  // Only the here mark looked at again, for a landing whose caller checked the folders just
  // before (its partial descriptor is the one check gave).
  std::expected<int, DownloadError> check_mark(int partial_fd);
  // The opened receive folder, opened now if need be; none when the folders cannot be opened.
  const ReceiveRoot* root();

  // A folder below the receive folder opened by a landing, and its device and inode.
  struct Known {
    Fd fd;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };
  // As root()->walk(place, false, ...): each folder on the way is one an earlier landing
  // opened while its name, looked at now without following a link, still is that folder, else
  // the way is opened afresh. `hold` keeps the folders open; `id` is the place's folder's device
  // and inode when the walk reached it and they are known. Needs root().
  Reach walk(std::string_view place, std::vector<std::shared_ptr<const Known>>& hold,
             std::optional<std::pair<std::uint64_t, std::uint64_t>>& id);

 private:
  bool open();
  // Folders kept open for the next landings; a few only, as each holds a descriptor.
  static constexpr std::size_t kKnownFolders = 64;

  std::filesystem::path receive_folder_;
  std::filesystem::path partial_folder_;
  std::mutex opening_;
  std::atomic<bool> open_{false};
  ReceiveRoot root_;
  Fd partial_;
  struct stat root_st_ {};
  struct stat partial_st_ {};
  std::mutex known_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Known>> known_;  // by folder path; guarded
};

// What a landing may use beyond the place: the vorle's cipher to check an own copy's recorded
// content where change times are not kept (an own copy with a record but no cipher is not
// replaced), and the folder syncs to defer to (without them the place's folder is synced at once).
struct LandingAids {
  std::shared_ptr<const Cipher> cipher;
  FolderSyncs* syncs = nullptr;
  // The partial folder the temporary file is in, as open_partial_folder gave it (its mark is
  // looked at again before the move); -1: the receive folder's is opened afresh.
  int partial_fd = -1;
  // The temporary file open without a name (made in the partial folder with O_TMPFILE): it is
  // linked to a free place instead of renamed, and named in the partial folder before it
  // replaces an own copy; -1: it is the named temporary file.
  int temp_fd = -1;
  // The round's opened folders, checked by the caller before this landing: the receive folder
  // is not opened again; none (or another receive folder): opened afresh by its path.
  LandingFolders* folders = nullptr;
};

// Moves a finished temporary file to its place. Nothing: not landed (the place was not free or
// not the expected own copy; the temporary file is gone). A stamp: landed, the place's new stamp.
// A free place is taken only if still free at the rename (renameat2 RENAME_NOREPLACE), and the
// place's folder is synced after it (or handed to the aids' folder syncs).
std::expected<std::optional<FileStamp>, DownloadError> partial_path(
    std::string_view place, const std::filesystem::path& temp_file,
    const std::filesystem::path& receive_folder, const PlaceState& expected, const LandingAids& aids = {});

// Makes the file at `place` from a copy already in the folder (`source_place`, relative to the
// receive folder, with the stamp recorded when it was saved) instead of fetching it. The copy,
// `temp_file`, is made only in the receive folder's partial folder while its here mark is there.
struct SourceUnusable {};
using CopyOutcome = std::variant<SourceUnusable, std::optional<FileStamp>>;
std::expected<CopyOutcome, DownloadError> partial_file_state(
    std::string_view place, std::uint64_t size, std::uint64_t mtime, std::string_view source_place,
    const FileStamp& source_stamp, const std::filesystem::path& temp_file,
    const std::filesystem::path& receive_folder, const PlaceState& expected, const LandingAids& aids = {});

// 0 free (or, with check_content, holding exactly entry `index`'s content), 1 taken, 2 a folder.
int path_kind(ReceiveContext& context, std::string_view place, bool check_content, std::size_t index);
// The blob hash the regular file at the place would have with the vorle's cipher; none for
// anything else or when it cannot be read. Read at most once per place and context.
std::optional<blobs::Hash> place_blob_hash(ReceiveContext& context, std::string_view place);

// ---- markers ----

// Writes `bytes` to `name` + ".new" in the folder (made afresh, never through a link) and
// renames it onto `name`; with `sync`, the file and the folder are flushed to the disk.
std::expected<void, IoError> write_small_file_at(int folder_fd, std::string_view name,
                                                 std::string_view bytes, bool sync);
std::expected<void, IoError> write_small_file(const std::filesystem::path& path, std::string_view bytes);

std::expected<void, IoError> write_received_mark(const std::filesystem::path& receive_folder,
                                                 const std::array<std::uint8_t, 32>& vorle_id);
bool has_received_mark(const std::filesystem::path& receive_folder,
                       const std::array<std::uint8_t, 32>& vorle_id);
void remove_received_mark(const std::filesystem::path& receive_folder,
                          const std::array<std::uint8_t, 32>& vorle_id);
// A name a round gives its own files in the partial folder: 64 lower-case hex digits of a blob's
// hash and ".blob" (the fetched blob), ".plain" (deciphered) or ".copy" (copied).
bool is_partial_temp_name(std::string_view name);
// Removes what an earlier round left in the receive folder's partial folder (its files of the
// names above), so that room is claimed against a disk without them. A partial folder that is
// missing, a link, or not ours (no here mark) is left alone.
std::expected<void, DownloadError> clear_partial_leftovers(const std::filesystem::path& receive_folder);
// Makes (or adopts) `.brennoak-partial` with its here mark; the path of the partial folder.
std::expected<std::filesystem::path, DownloadError> prepare_partial_folder(
    const std::filesystem::path& receive_folder,
    const std::optional<std::array<std::uint8_t, 32>>& vorle_id);

// Removes the partial folder: only the here marks and temporary files named after a blob hash
// go, then the folder itself if empty. Other names stay. Blocking.
std::expected<void, DownloadError> remove_partial_folder(const std::filesystem::path& partial_folder);

}  // namespace brennoak::core::download
