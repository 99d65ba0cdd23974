// The catalogue of one sharing pass: the vorle's files as the walk found them, the rows of what
// was last made ready of each, and a cursor that update_catalogue advances a bounded amount of
// work at a time. hash_file computes a file's plaintext hash, its blob hash and, for blobs over
// 16,384 bytes, the outboard file the owner serves the blob with. An unchanged file (same size,
// mtime_ns and ctime_ns as its row) is never read. Blocking file-system work: run on the blocking
// pool; a catalogue is used by one job at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/blob/blob.h"
#include "core/disk/turns/turns.h"
#include "core/manifest/manifest.h"
#include "core/manifest/walk/walk.h"

namespace brennoak::core {

// What the owner last made ready of a file (a row of owned files).
struct RecordedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  blobs::Hash blob_hash;
  std::optional<blobs::Hash> plaintext_hash;
};

struct FileState {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const struct stat& st);

struct Catalogue {
  std::filesystem::path own_folder;
  VorleWalk walk;  // files, roots, unusable entries, shadowed names
  std::optional<std::filesystem::path> outboards;
  std::map<std::string, RecordedFile> recorded;
  std::size_t cursor = 0;
  bool rehash_all = false;
};

struct HashedFile {
  ManifestEntry entry;
  blobs::Hash plaintext_hash;
};

struct CatalogueListed {
  ManifestEntry entry;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  std::optional<blobs::Hash> plaintext_hash;
  bool made = false;
};
struct CatalogueUnlisted {
  std::string path;
};
using CatalogueRecord = std::variant<CatalogueListed, CatalogueUnlisted>;

std::expected<Catalogue, ManifestError> build_catalogue(const std::filesystem::path& own_folder,
                                                        std::span<const LinkedRoot> linked,
                                                        std::vector<RecordedFile> recorded,
                                                        bool rehash_all);

// The same from the rows of linked entries and of owned files.
template <class LinkedRow, class OwnedRow>
std::expected<Catalogue, ManifestError> build_catalogue(const std::filesystem::path& own_folder,
                                                        std::span<const LinkedRow> linked,
                                                        std::span<const OwnedRow> rows,
                                                        bool rehash_all) {
  std::vector<LinkedRoot> roots;
  for (const auto& e : linked) roots.push_back(LinkedRoot{e.name, e.path, e.is_dir, e.disk});
  std::vector<RecordedFile> recorded;
  for (const auto& r : rows) {
    recorded.push_back(RecordedFile{r.path, r.size, r.mtime_ns, r.ctime_ns, r.blob_hash, r.plaintext_hash});
  }
  return build_catalogue(own_folder, std::span<const LinkedRoot>(roots), std::move(recorded), rehash_all);
}

// Passes at most max_files files, stopping after the file that brings the bytes hashed in this
// call to max_bytes; with a scan, every file hashed is read under its disk's turn.
std::expected<std::vector<CatalogueRecord>, ManifestError> update_catalogue(
    Catalogue& catalogue, std::shared_ptr<const Cipher> cipher, std::uint64_t max_files,
    std::uint64_t max_bytes, disk::ScanTurns* scan);

std::vector<ManifestEntry> entries_of_catalogue(const Catalogue& catalogue);

// `path` is the manifest path, `file` the file on disk.
std::expected<HashedFile, ManifestError> hash_file(const std::string& path,
                                                   const std::filesystem::path& file,
                                                   std::shared_ptr<const Cipher> cipher,
                                                   disk::HeldTurn* turn,
                                                   const std::optional<std::filesystem::path>& outboards);

// <folder>/<64 lower-case hex digits>.obao
std::filesystem::path outboard_path(const std::filesystem::path& folder, const blobs::Hash& hash);
bool files_identical(const std::filesystem::path& a, const std::filesystem::path& b);
// Removes every entry but the outboards of kept hashes; an outboard being written (its
// temporary file locked by its writer) is left alone.
std::expected<void, std::error_code> remove_stale_outboards(const std::filesystem::path& folder,
                                                            const std::set<blobs::Hash>& keep);

namespace detail {
// Which side an I/O failure of hashing came from: the file read, or the outboard written.
enum class HashFailure { None, SourceGone, PlaintextChanged, Other };
std::expected<HashedFile, std::pair<ManifestError, HashFailure>> hash_open_file(
    const std::string& path, const std::filesystem::path& file, int fd,
    std::shared_ptr<const Cipher> cipher, disk::HeldTurn* turn,
    const std::optional<std::filesystem::path>& outboards);
// The same with the status the file had when it was opened.
std::expected<HashedFile, std::pair<ManifestError, HashFailure>> hash_opened_file(
    const std::string& path, const std::filesystem::path& file, int fd, const struct stat& st,
    std::shared_ptr<const Cipher> cipher, disk::HeldTurn* turn,
    const std::optional<std::filesystem::path>& outboards);

// Files whose blob is one chunk without an outboard. Both readings are taken in order under the
// scan's turn by the caller; the hashing and sealing run on the hashing threads, several files a
// job, while the caller reads the next ones.
bool is_small_file(const Cipher& cipher, const struct stat& st);
std::expected<std::vector<std::uint8_t>, std::pair<ManifestError, HashFailure>> read_small_file(
    const std::filesystem::path& file, int fd, const struct stat& st, disk::HeldTurn& turn);

class SmallFiles {
 public:
  struct Item {
    std::size_t slot;
    std::string path;
    std::filesystem::path file;
    struct stat st;
    std::vector<std::uint8_t> bytes;
    std::optional<std::expected<HashedFile, std::pair<ManifestError, HashFailure>>> result;
  };
  explicit SmallFiles(std::shared_ptr<const Cipher> cipher);
  ~SmallFiles();  // waits for the jobs still running
  SmallFiles(const SmallFiles&) = delete;
  SmallFiles& operator=(const SmallFiles&) = delete;

  // `bytes` as read_small_file answered them; `slot` says where its record goes.
  void add(std::size_t slot, std::string path, std::filesystem::path file, const struct stat& st,
           std::vector<std::uint8_t> bytes);
  // Every file added, in the order added, each with its result.
  std::vector<std::unique_ptr<Item>>& finish();
  // The first file (in the order added) whose hashing failed.
  std::optional<std::pair<std::size_t, ManifestError>> first_failure();

 private:
  static constexpr std::size_t kBatch = 16;
  struct State;
  void submit();
  std::shared_ptr<const Cipher> cipher_;
  std::unique_ptr<State> state_;
  std::vector<std::unique_ptr<Item>> items_;
  std::size_t submitted_ = 0;
};
}  // namespace detail

}  // namespace brennoak::core
