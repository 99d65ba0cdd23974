/*
 * Makes a catalogue from a walk of the vorle's roots and turns its files into records, a bounded
 * number per call. Control runs from build_catalogue, which pairs the walk with the recorded rows,
 * to repeated update_catalogue calls that move the cursor on until the walk's files are used up.
 * Each file passed gives exactly one record, in walk order, so a record's place in a call's output
 * also tells its place in the walk. After a failure the cursor points at the failed file.
 */
#include "core/manifest/catalogue/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brennoak::core {

namespace fs = std::filesystem;

// The paths are copied out first because the walk needs them while the rows are still to be moved.
// Of two rows with the same path the later one wins. The outboard folder stays unset here and is
// the caller's to fill in.
std::expected<Catalogue, ManifestError> build_catalogue(const fs::path& own_folder,
                                                        std::span<const LinkedRoot> linked,
                                                        std::vector<RecordedFile> recorded,
                                                        bool rehash_all) {
  std::vector<std::string> paths;
  paths.reserve(recorded.size());
  for (const auto& r : recorded) paths.push_back(r.path);
  auto walk = walk_vorle_roots(own_folder, linked, paths);
  if (!walk) return std::unexpected(walk.error());
  Catalogue c;
  c.own_folder = own_folder;
  c.walk = std::move(*walk);
  for (auto& r : recorded) {
    // A copy of its own, so the key does not depend on the row being moved in the same call.
    std::string key = r.path;
    c.recorded.insert_or_assign(std::move(key), std::move(r));
  }
  c.rehash_all = rehash_all;
  return c;
}

// The limits are checked after a file is passed, so the byte limit can be overshot: with 1000-byte
// files and max_bytes 1500 two files pass. Reused rows and unlisted files add no bytes. A limit of
// 0 returns at once with the cursor unmoved.
std::expected<std::vector<CatalogueRecord>, ManifestError> update_catalogue(
    Catalogue& c, std::shared_ptr<const Cipher> cipher, std::uint64_t max_files, std::uint64_t max_bytes,
    disk::ScanTurns* scan) {
  std::vector<CatalogueRecord> out;
  if (max_files == 0 || max_bytes == 0) return out;
  // Gives the disk turns back on every return path. It is declared before `small`, so it runs
  // after that destructor has waited for the hashing jobs.
  struct Release {
    disk::ScanTurns* scan;
    ~Release() {
      if (scan) disk::release_disk_turns(*scan);
    }
  } release{scan};
  std::uint64_t bytes = 0;
  WalkedFileOpener opener;
  // Slot plus `first` is a file's index in the walk: a failure in slot 2 of a call begun at 3 puts
  // the cursor at 5.
  const std::size_t first = c.cursor;
  // Its jobs all end before the call does, whichever way it ends.
  detail::SmallFiles small(cipher);
  // An error ends the call; one of an earlier small file still being hashed comes first.
  auto fail = [&](ManifestError e) -> std::unexpected<ManifestError> {
    if (auto earlier = small.first_failure()) {
      c.cursor = first + earlier->first;
      return std::unexpected(std::move(earlier->second));
    }
    return std::unexpected(std::move(e));
  };
  while (c.cursor < c.walk.files.size()) {
    const CatalogueFile& f = c.walk.files[c.cursor];
    auto row = c.recorded.find(f.path);
    // The answer unless something below replaces it: for a kept file without a row, a file that is
    // gone, or one that changed while it was read.
    CatalogueRecord record = CatalogueUnlisted{f.path};
    if (f.kept) {
      if (row != c.recorded.end()) {
        const auto& r = row->second;
        record = CatalogueListed{ManifestEntry{f.path, r.size, r.mtime_ns / 1'000'000'000, r.blob_hash}, r.size,
                                 r.mtime_ns, r.ctime_ns, r.plaintext_hash, false};
      }
    } else {
      fs::path full = catalogue_full_path(c.own_folder, c.walk, f);
      // Opened below its root without following links, and only if it is the file walked.
      struct stat st{};
      auto fd = opener.open(c.walk.roots.at(f.root), f, st);
      if (!fd) {
        if (fd.error() != std::errc::no_such_file_or_directory) {
          return fail(ManifestError::io_error(full, fd.error()));
        }
      } else {
        // Closes at the end of this file's turn in the loop, also on an early return. Small files
        // can be hashed later because their bytes are already in memory.
        struct Closer {
          int fd;
          ~Closer() { ::close(fd); }
        } closer{*fd};
        FileState state = file_state(st);
        if (!c.rehash_all && row != c.recorded.end() && row->second.size == state.size &&
            row->second.mtime_ns == state.mtime_ns && row->second.ctime_ns == state.ctime_ns) {
          // A time before 1970 becomes 0; casting the negative number would give a huge one.
          std::uint64_t secs = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
          record = CatalogueListed{ManifestEntry{f.path, state.size, secs, row->second.blob_hash}, state.size,
                                   state.mtime_ns, state.ctime_ns, row->second.plaintext_hash, false};
        } else {
          disk::HeldTurn* turn = nullptr;
          if (scan) turn = &disk::enter_disk(*scan, disk::DiskKey::device(static_cast<std::uint64_t>(st.st_dev)));
          if (turn != nullptr && detail::is_small_file(*cipher, st)) {
            // Read now, in order and inside the turn; hashed behind the reads, its record
            // placed below.
            auto plain = detail::read_small_file(full, *fd, st, *turn);
            if (plain) {
              // The record pushed below for this slot is a placeholder until finish() has the
              // hash, but the bytes count towards the limit now.
              bytes += plain->size();
              small.add(out.size(), f.path, std::move(full), st, std::move(*plain));
            } else if (plain.error().second != detail::HashFailure::PlaintextChanged) {
              return fail(plain.error().first);
            }
          } else if (auto hashed = detail::hash_opened_file(f.path, full, *fd, st, cipher, turn, c.outboards)) {
            bytes += hashed->entry.size;
            record = CatalogueListed{hashed->entry, state.size, state.mtime_ns, state.ctime_ns,
                                     hashed->plaintext_hash, true};
          } else if (hashed.error().second != detail::HashFailure::PlaintextChanged) {
            // Only a file changed while it was read is left out; anything else (an outboard
            // that cannot be written, a read error) fails the call.
            return fail(hashed.error().first);
          }
        }
      }
    }
    out.push_back(std::move(record));
    ++c.cursor;
    if (out.size() >= max_files || bytes >= max_bytes) break;
  }
  // Results come in the order added, so the first failure met here is the earliest in the walk.
  for (auto& item : small.finish()) {
    auto& hashed = *item->result;
    if (!hashed) {
      c.cursor = first + item->slot;
      return std::unexpected(std::move(hashed.error().first));
    }
    FileState state = file_state(item->st);
    out[item->slot] = CatalogueListed{std::move(hashed->entry), state.size, state.mtime_ns, state.ctime_ns,
                                      hashed->plaintext_hash, true};
  }
  return out;
}

// Works from the rows given to build_catalogue, which update_catalogue does not change; files
// without a row are left out.
std::vector<ManifestEntry> entries_of_catalogue(const Catalogue& c) {
  std::vector<ManifestEntry> out;
  for (const auto& f : c.walk.files) {
    auto row = c.recorded.find(f.path);
    if (row == c.recorded.end()) continue;
    out.push_back(ManifestEntry{f.path, row->second.size, row->second.mtime_ns / 1'000'000'000,
                                row->second.blob_hash});
  }
  return out;
}

}  // namespace brennoak::core
