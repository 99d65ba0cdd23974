/*
 * Works out, for one manifest and one folder, what a receive would do to each file before anything
 * is fetched. Control enters at prepare_folder_receive, which derives the name rules from the
 * mount table and a case test, then receive_into_folder sorts the records, plans a saved place per
 * entry and compares each place with the record and the manifest. The states it returns run
 * parallel to the manifest's entries, and match_listing_entries relies on that index to sum the
 * bytes still to write. Those sums feed top_level_entries, which builds the rows of one level of
 * the listing.
 */
#include "core/download/folder/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "core/disk/saturating.h"
#include "core/download/left_out/left_out.h"
#include "core/download/saved_paths/saved_paths.h"
#include "core/manifest/walk/walk.h"
#include "core/watcher/paths/paths.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"

namespace brennoak::core::download {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brennoak_core::download::folder";

using disk::sat_add;

// Uses lstat, so a link in the listing is compared by its own inode and not by its target's. The
// own_name test is inherited from CaseLooks.
struct SystemLooks final : CaseLooks {
  bool status(const fs::path& path, struct stat& st) override { return ::lstat(path.c_str(), &st) == 0; }
};

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay as they are: "Name"
// becomes "nAME", and "123" comes back unchanged.
std::string swap_ascii_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Binary search, so the manifest's entries must be sorted bytewise by path; in an unsorted list an
// existing path could be reported as none.
std::optional<std::size_t> entry_index(const Manifest& m, std::string_view path) {
  auto it = std::lower_bound(m.entries.begin(), m.entries.end(), path,
                             [](const ManifestEntry& e, std::string_view p) { return e.path < p; });
  if (it == m.entries.end() || it->path != path) return std::nullopt;
  return static_cast<std::size_t>(it - m.entries.begin());
}

}  // namespace

std::optional<fs::path> nearest_folder(const fs::path& folder) {
  fs::path cur = folder;
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return cur;
    fs::path parent = cur.parent_path();
    // The climb ends here: a relative path runs out with an empty parent, and the root is its own
    // parent, which would otherwise loop for ever.
    if (parent.empty() || parent == cur) return std::nullopt;
    cur = parent;
  }
}

std::optional<std::string> file_system_type(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  // Mount table lines are matched by device number, written "major:minor" as in their third field,
  // so no mount point has to be compared with the path.
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // "36 35 98:0 /root /mount options [optional fields] - type source super-options"
    std::istringstream fields(line);
    std::string id, parent, dev;
    if (!(fields >> id >> parent >> dev) || dev != device) continue;
    // The number of optional fields varies from line to line, so the type cannot be found by
    // counting; it is the first word after the lone dash.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    if (rest >> type) return type;
  }
  return std::nullopt;
}

NameRules file_system_rules(std::string_view type) {
  // "fuse.fusefat" is looked up as "fusefat" and "fuse.exfat" as "exfat"; "fuseblk" has no dot and
  // stays whole. A type not in the list keeps the default rules.
  if (type.starts_with("fuse.")) type.remove_prefix(5);
  NameRules rules;
  // fuseblk: ntfs-3g and exfat-fuse on a disk (other FUSE file systems name themselves).
  constexpr std::array<std::string_view, 8> kWindows = {"vfat", "msdos", "fusefat", "exfat",
                                                        "ntfs", "ntfs3", "ntfs-3g", "fuseblk"};
  rules.windows = std::find(kWindows.begin(), kWindows.end(), type) != kWindows.end();
  if (type == "vfat" || type == "msdos" || type == "fusefat") rules.largest_file = kLargestFatFile;
  return rules;
}

std::optional<bool> CaseLooks::own_name(const fs::path& folder) {
  std::array<std::uint8_t, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return std::nullopt;
  // Lower-case letters and digits: the other spelling is all upper case.
  const std::string name = std::string(kOwnCaseName) + encoding::to_hex(random);
  const fs::path made = folder / name;
  // O_EXCL makes the open fail if anything, even a link, already has the name, so the unlink below
  // removes only a file made here. A failure, as in a read-only folder, gives no answer and the
  // caller turns to the folder's listing.
  int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  struct stat st {};
  // The name is new and ours: whatever answers to its other spelling is it.
  const bool insensitive = status(folder / swap_ascii_case(name), st);
  ::unlink(made.c_str());
  return insensitive;
}

// Every case that cannot be decided answers true: no folder on the way, a listing that does not
// open, or no name in it to tell by.
bool folder_is_case_insensitive(const fs::path& folder, CaseLooks* looks) {
  SystemLooks system;
  CaseLooks& look = looks ? *looks : system;
  auto found = nearest_folder(folder);
  if (!found) return true;
  const fs::path& cur = *found;
  if (auto asked = look.own_name(cur)) return *asked;
  // No name can be made there: what the folder holds tells, as far as it can.
  auto listing = FolderListing::open(cur);
  if (!listing) return true;
  std::optional<bool> answer;
  // Reads at most 64 names, skipped ones included, so a huge folder costs a bounded number of
  // looks; the first name that gives an answer ends the loop.
  for (int seen = 0; seen < 64 && !answer;) {
    auto name = next_readable_entry(*listing);
    if (!name) break;
    ++seen;
    // A name without ASCII letters is its own other spelling: it would find itself and wrongly
    // answer insensitive.
    if (!is_valid_utf8(*name) || !has_ascii_letter(*name)) continue;
    struct stat a {};
    struct stat b {};
    // A name that can no longer be read, for instance one removed since it was listed, tells
    // nothing, so the next one is tried.
    if (!look.status(cur / *name, a)) continue;
    if (!look.status(cur / swap_ascii_case(*name), b)) {
      answer = false;
    } else {
      // Both spellings exist: one inode on one device means one file under two spellings, two
      // inodes mean the disk keeps them apart.
      answer = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
  }
  return answer.value_or(true);
}

// An error comes back only when a place's status cannot be read for a reason that is not that
// file's alone; other obstacles become the state of the one file. Entries must be sorted by path,
// as entry_index searches them by halves.
std::expected<FolderReceive, DownloadError> receive_into_folder(
    const fs::path& folder, const Manifest& manifest, const std::vector<store::DownloadedFile>& recorded,
    const std::vector<std::string>& left_out_names, std::shared_ptr<const Cipher> cipher, NameRules rules) {
  FolderReceive out;
  out.rules = rules;
  ReceiveContext context(folder, std::move(cipher), &manifest);
  const auto& entries = manifest.entries;
  const std::size_t n = entries.size();

  // 1. Left out by the receiver's choice.
  const LeftOutSet set = left_out_from_names(left_out_names);
  std::unordered_set<std::size_t> left;
  if (!set.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (is_left_out(set, entries[i].path)) left.insert(i);
    }
  }

  // 3. Records kept and gone.
  std::vector<const store::DownloadedFile*> retained;
  std::vector<const store::DownloadedFile*> gone;
  for (const auto& row : recorded) {
    // A record whose path is still in the manifest is kept whatever the disk holds, so the plan
    // can take its earlier place into account. One whose path has left the manifest is kept only
    // while a regular file lies at its saved place.
    if (entry_index(manifest, row.path)) {
      retained.push_back(&row);
      continue;
    }
    Look look = context.looks().look(row.saved_as);
    if (look.kind == Look::Kind::Present && S_ISREG(look.st.st_mode)) {
      retained.push_back(&row);
    } else {
      gone.push_back(&row);
    }
  }

  // 4. The plan.
  std::vector<std::string> files;
  files.reserve(n);
  for (const auto& e : entries) files.push_back(e.path);
  std::vector<RecordedPlace> pairs;
  pairs.reserve(retained.size());
  for (const auto* r : retained) pairs.push_back(RecordedPlace{r->path, r->saved_as});
  SavedPlan plan = plan_saved_paths(files, pairs, left, context, rules);

  // 5. Records whose place was chosen again are gone too.
  std::unordered_set<std::string> again(plan.chosen_again.begin(), plan.chosen_again.end());
  // Keyed by manifest path, not by saved place; if two records share a path, the first one wins.
  // The pointers lead into `recorded`, which outlives them.
  std::map<std::string, const store::DownloadedFile*> rows;
  for (const auto* r : retained) {
    if (again.contains(r->path)) {
      gone.push_back(r);
    } else {
      rows.try_emplace(r->path, r);
    }
  }

  // 6. The state of each place.
  const std::size_t count = std::min(n, plan.places.size());
  out.states.assign(n, PlaceState{PlaceState::Free});
  out.saved.assign(n, std::nullopt);
  std::size_t np = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ManifestEntry& entry = entries[i];
    const std::string& place = plan.places[i];
    if (place != entry.path) out.saved[i] = place;
    // np walks plan.no_place in step with i, which needs that list in ascending order. It moves on
    // before the left-out check below, since an index skipped there would hold the cursor back for
    // every later file.
    const bool no_place = np < plan.no_place.size() && plan.no_place[np] == i;
    if (no_place) ++np;
    PlaceState& state = out.states[i];
    if (left.contains(i)) {
      state.kind = PlaceState::LeftOut;
      continue;
    }
    // The reason goes to the log only; the caller sees just the state.
    auto unsavable = [&](std::string_view why) {
      log::warn(kTarget, why);
      state.kind = PlaceState::Unsavable;
    };
    constexpr std::string_view kNoPlace = "a file left out: no savable place was found for it";
    if (no_place) {
      unsavable(kNoPlace);
      continue;
    }
    bool bad_name = false;
    // The planned place is checked, not the entry's path, one component at a time and under the
    // rules of this disk.
    for (auto part : split_path(place)) {
      if (name_problem(part, rules.windows)) {
        bad_name = true;
        break;
      }
    }
    if (bad_name) {
      unsavable(kNoPlace);
      continue;
    }
    // With FAT's limit of 0xFFFFFFFF bytes, a file of exactly 4 GiB is left out and one a byte
    // shorter passes.
    if (entry.size > rules.largest_file) {
      unsavable("a file left out: it is larger than the disk of its folder can hold");
      continue;
    }
    Look look = context.looks().look(place);
    // Inside this switch `continue` moves on to the next entry; only Present breaks out to the
    // comparison below.
    switch (look.kind) {
      case Look::Kind::Link:
        unsavable("a file left out: a shortcut is at its place");
        continue;
      case Look::Kind::Absent:
        state.kind = PlaceState::Free;
        continue;
      case Look::Kind::NotFolder:
        unsavable("a file left out: a file here is in the way of its folder");
        continue;
      case Look::Kind::Failed:
        // Too long or too deep for this system: that file alone cannot be saved.
        if (look.error == ENAMETOOLONG || look.error == ELOOP || look.error == EINVAL) {
          unsavable(kNoPlace);
          continue;
        }
        // Any other error, such as a permission denied on a folder, ends the whole receive and not
        // just this file.
        return std::unexpected(io_error_at(folder / fs::path(place), look.error));
      case Look::Kind::Present:
        break;
    }
    // Decided before any hashing, so a FIFO or device at the place is never opened, which could
    // block.
    if (!S_ISREG(look.st.st_mode)) {
      state.kind = PlaceState::Occupied;
      continue;
    }
    const FileStamp stamp = file_stamp(look.st);
    auto row_it = rows.find(entry.path);
    const store::DownloadedFile* row = row_it == rows.end() ? nullptr : row_it->second;
    if (row && row->size == stamp.size && row->mtime_ns == stamp.mtime_ns && row->ctime_ns == stamp.ctime_ns) {
      // Size and both times match the record, so its hash normally stands for the content without
      // reading the file. Only when the entry wants other content and change_time_kept says no is
      // the file read again; a hash that differs or cannot be had then gives Occupied.
      if (row->blob_hash == entry.blob_hash) {
        state.kind = PlaceState::InPlace;
      } else if (!change_time_kept(look.st) && place_blob_hash(context, place) != row->blob_hash) {
        state.kind = PlaceState::Occupied;  // edited within one time step: not the own copy
      } else {
        state = PlaceState::own_copy(stamp, row->blob_hash);
      }
      continue;
    }
    auto hash = place_blob_hash(context, place);
    if (hash && *hash == entry.blob_hash) {
      // The wanted content is already there, copied in by hand or with changed times. The new
      // record carries the present stamp, so a later receive can match it without reading the
      // file.
      out.new_records.push_back(store::DownloadedFile{entry.path, place, stamp.size, stamp.mtime_ns,
                                                      stamp.ctime_ns, entry.blob_hash});
      state.kind = PlaceState::InPlace;
    } else if (!row || !hash) {
      state.kind = PlaceState::Occupied;
    } else if (row->blob_hash == *hash) {
      // Only the times changed: the content is still what was received, so it counts as the own
      // copy. Content that matches neither the record nor the entry falls to Occupied below.
      state = PlaceState::own_copy(stamp, row->blob_hash);
    } else {
      state.kind = PlaceState::Occupied;
    }
  }

  // 7. Left-out totals.
  std::map<std::string, LeftOutTotal> totals;
  // `left` has no order, but the map returns the totals sorted by name. With "P" and "Z" left out
  // and files of 10, 20 and 30 bytes under P, the result is one row, P with 3 files and 60 bytes;
  // Z matched nothing and gets none.
  for (std::size_t i : left) {
    auto name = is_left_out(set, entries[i].path);
    if (!name) continue;
    auto& t = totals[*name];
    t.name = *name;
    t.files += 1;
    t.bytes = sat_add(t.bytes, entries[i].size);
  }
  for (auto& [name, t] : totals) out.left_out_totals.push_back(std::move(t));

  // 8, 9.
  for (const auto& [path, row] : rows) {
    // Counts records of files no longer in the manifest that still lie on disk; `rows` has already
    // lost those whose place was chosen again.
    if (!entry_index(manifest, path)) ++out.staying_records;
  }
  for (const auto* r : gone) out.forget.push_back(r->path);
  out.lines = std::move(plan.lines);
  out.files_hashed = context.files_hashed();
  return out;
}

std::expected<FolderReceive, DownloadError> prepare_folder_receive(
    const fs::path& folder, const Manifest& manifest, const std::vector<store::DownloadedFile>& recorded,
    const std::vector<std::string>& left_out_names, std::shared_ptr<const Cipher> cipher) {
  NameRules rules;
  if (auto at = nearest_folder(folder)) {
    if (auto type = file_system_type(*at)) rules = file_system_rules(*type);
  }
  // Set last, because the assignment from file_system_rules replaces the whole struct and would
  // wipe the answer.
  rules.case_insensitive = folder_is_case_insensitive(folder);
  return receive_into_folder(folder, manifest, recorded, left_out_names, std::move(cipher), rules);
}

// ---- the what-to-get view ----

namespace {
// Calls f with the first component and, if there is one, with the first two: "D/S/Y" gives "D" and
// "D/S", "A" gives only "A". Deeper levels get no key.
template <class F>
void for_each_prefix(std::string_view path, F&& f) {
  auto first = path.find('/');
  f(std::string(path.substr(0, first)));
  if (first == std::string_view::npos) return;
  auto second = path.find('/', first + 1);
  f(std::string(path.substr(0, second)));
}
}  // namespace

// A file's bytes count under both of its prefixes, so the values must not be added up across
// levels: "D/S/Y" of 7 and "D/X" of 5 give D 12, D/S 7 and D/X 5.
PrefixBytes listing_top_names(const Manifest& manifest) {
  PrefixBytes out;
  for (const auto& e : manifest.entries) {
    for_each_prefix(e.path, [&](std::string key) { out[key] = sat_add(out[key], e.size); });
  }
  return out;
}

PrefixBytes match_listing_entries(const std::vector<PlaceState>& states, const Manifest& manifest) {
  PrefixBytes out;
  const std::size_t n = std::min(states.size(), manifest.entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Only free places and own copies that will be replaced need writing; files in place,
    // occupied, left out or unsavable add nothing.
    if (states[i].kind != PlaceState::Free && states[i].kind != PlaceState::OwnCopy) continue;
    const auto& e = manifest.entries[i];
    for_each_prefix(e.path, [&](std::string key) { out[key] = sat_add(out[key], e.size); });
  }
  return out;
}

std::vector<TopEntry> top_level_entries(const Manifest& manifest, const std::optional<std::string>& folder,
                                        const PrefixBytes* to_write) {
  std::map<std::string, TopEntry> rows;
  // The trailing slash keeps "D" from also matching "Dx/file", and makes a plain file named as the
  // folder give no rows.
  const std::string prefix = folder ? *folder + "/" : std::string();
  for (const auto& e : manifest.entries) {
    if (folder && !e.path.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(e.path).substr(prefix.size());
    auto slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    auto& row = rows[name];
    if (row.path.empty()) row.path = folder ? prefix + name : name;
    row.files += 1;
    row.bytes = sat_add(row.bytes, e.size);
    // One entry with something below the name is enough to make the row a folder; its files and
    // bytes sum up everything beneath it.
    if (slash != std::string_view::npos) row.is_dir = true;
  }
  std::vector<TopEntry> out;
  out.reserve(rows.size());
  for (auto& [name, row] : rows) {
    if (!to_write) {
      row.to_write = row.bytes;
    } else {
      auto it = to_write->find(row.path);
      // A path without a key has nothing to write. The map's keys stop at two components, so a row
      // for "D/S/Y" also gets 0 here.
      row.to_write = it == to_write->end() ? 0 : it->second;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace brennoak::core::download
