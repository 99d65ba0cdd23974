/*
 * Decides which folders and paths may be shared or received into, and maps manifest paths to
 * places on disk. The checks gather places already in use from the store, each with a label for
 * the message, and refuse a path that find_overlap matches with one of them. They read the store
 * and the disk but write neither: a successful check_new_paths returns an entry for the caller to
 * keep, and the other checks return nothing. A failed store read ends a check with that error, so
 * an incomplete list is not taken for a free folder.
 */
#include "core/folders/folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <set>

namespace brennoak::core {
namespace {

const std::string kOpen = "\xe2\x80\x9c";
const std::string kClose = "\xe2\x80\x9d";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string quoted(const std::string& name) { return kOpen + name + kClose; }

// Used only to compare names, not to show them. The root locale keeps the result the same whatever
// the user's language; under Turkish rules "I" would not become "i". Bytes that are not valid
// UTF-8 turn into U+FFFD, so two different broken names can compare as equal, which at worst makes
// a name count as taken.
std::string lower(const std::string& text) {
  auto u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Converts to UTF-16 and back and compares the bytes. A name that really contains U+FFFD survives
// the round trip and counts as valid.
bool valid_utf8(const std::string& s) {
  auto u = icu::UnicodeString::fromUTF8(s);
  std::string back;
  u.toUTF8String(back);
  return back == s;  // invalid sequences come back as U+FFFD
}

// The name a received vorle is shown under.
std::string shown_vorle_name(const std::optional<std::string>& name, const VorleId& id) {
  // A missing name falls back to the first eight hex digits of the id, as in "Vorle 0123abcd". A
  // name that is present but empty is returned as it is.
  if (name) return *name;
  return "Vorle " + id.to_hex().substr(0, 8);
}

// Many store errors carry no underlying source, and those give no cause.
std::optional<std::string> store_cause(const store::StoreError& e) {
  if (auto source = e.source()) return source->message;
  return std::nullopt;
}

// The owned vorles of both lists: live, then being removed.
std::expected<std::vector<store::OwnedVorle>, store::StoreError> all_owned(store::StateStore& s) {
  // A vorle being removed still counts as owned, so its places stay taken until it is gone. With
  // the live list read first, a vorle that moves to removal between the two reads appears in both
  // lists, not in neither. An error from either read fails the whole call.
  auto live = s.list_owned_vorles();
  if (!live) return std::unexpected(live.error());
  auto removing = s.list_removing_vorles();
  if (!removing) return std::unexpected(removing.error());
  live->insert(live->end(), removing->begin(), removing->end());
  return *live;
}

// The last component of a path, when it is a plain name.
std::optional<std::string> last_name(const std::filesystem::path& path) {
  // Works on the text alone, without the disk: "/a/b/./" loses its last slash, then the "/.", and
  // gives "b".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Trailing "." components fall away, as in a component walk.
  while (text.size() > 2 && text.ends_with("/.")) text.resize(text.size() - 2);
  auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // "/" leaves an empty name, and "/a/.." leaves "..". Neither can name an entry, so the caller
  // gets none and reports BadName.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// There is no generic lambda, so a new alternative must get its wording here before the code
// compiles.
std::string LinkError::message() const {
  return std::visit(
      Overloaded{
          [](const NotAbsolute& e) { return e.path.string() + " is not a full path"; },
          [](const SymbolicLink& e) {
            return e.path.string() +
                   " is a shortcut (a symbolic link); share what it points to instead";
          },
          [](const NotFileOrFolder& e) { return e.path.string() + " is neither a file nor a folder"; },
          [](const BadName& e) {
            return e.path.string() +
                   "'s name cannot be shared (it is not valid Unicode, or not a name at all)";
          },
          [](const Overlaps& e) {
            // The parts form one sentence, so relation has to read as its verb and other as a noun
            // phrase, such as the label "the vorle's own folder" from check_new_paths.
            return e.path.string() + " " + e.relation + " " + e.other + ", which a link may not touch";
          },
          [](const Io& e) { return "I/O error on " + e.path.string() + ": " + e.source.message(); },
          [](const Store& e) { return e.error.message(); },
      },
      value);
}

// Only Io and Store have something underneath; the other alternatives are findings of the checks
// themselves.
std::optional<std::string> LinkError::cause() const {
  if (auto* io = get<Io>()) return io->source.message();
  if (auto* s = get<Store>()) return store_cause(s->error);
  return std::nullopt;
}

std::string FolderError::message() const {
  return std::visit(
      Overloaded{
          [](const Taken& e) {
            // Taken and Shared use the same three parts, but Taken ends in a fixed reason while
            // Shared carries its own in why, as it covers two different rules in
            // check_receive_folder.
            return e.path.string() + " " + e.relation + " " + e.what + ", which only Brennoak may use";
          },
          [](const Shared& e) {
            return e.path.string() + " " + e.relation + " " + e.what + ": " + e.why;
          },
          [](const Store& e) { return e.error.message(); },
      },
      value);
}

std::optional<std::string> FolderError::cause() const {
  if (auto* s = get<Store>()) return store_cause(s->error);
  return std::nullopt;
}

// An id with no row becomes VorleNotFound, so a caller cannot mistake an unknown vorle for one
// without linked entries.
std::expected<VorleRoots, store::StoreError> vorle_roots(store::StateStore& store,
                                                         const VorleId& id) {
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(store::StoreError(store::StoreError::VorleNotFound{}));
  auto entries = store.linked_entries(id);
  if (!entries) return std::unexpected(entries.error());
  // The vorle's own root has no disk and no name and is a folder. It needs no name because
  // path_text_under_root falls back to it when no linked name matches.
  VorleRoots roots{{std::nullopt, (*row)->root_path, std::nullopt, true}, {}};
  for (const auto& e : *entries) roots.linked.push_back({e.disk, e.path, e.name, e.is_dir});
  return roots;
}

// The first component picks the root. With an entry "Photos" linked to /home/u/Pics,
// "Photos/x/a.jpg" gives /home/u/Pics/x/a.jpg, and "Photos" alone gives /home/u/Pics, which is
// also how a linked single file is found. If no linked name matches, the whole manifest path goes
// under the vorle's own folder. The comparison is by exact bytes, and the disk is not consulted.
std::string path_text_under_root(const VorleRoots& roots, std::string_view manifest_path) {
  auto slash = manifest_path.find('/');
  std::string_view first = manifest_path.substr(0, slash);
  const std::string* base = &roots.own.path.native();
  std::string_view rest = manifest_path;
  for (const auto& root : roots.linked) {
    if (root.name && *root.name == first) {
      base = &root.path.native();
      rest = slash == std::string_view::npos ? std::string_view() : manifest_path.substr(slash + 1);
      break;
    }
  }
  std::string out;
  out.reserve(base->size() + rest.size() + 1);
  out = *base;
  std::size_t start = 0;
  // Appends one component at a time and adds a slash only where none is there yet, so "a//b" under
  // /r gives /r/a/b. A leading slash does not replace the base, as it would with the path class's
  // own operator/. After the last component start is one past the size, which ends the loop.
  while (!rest.empty() && start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (!out.empty() && out.back() != '/') out += '/';
    out += rest.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

std::filesystem::path path_under_root(const VorleRoots& roots, const std::string& manifest_path) {
  return path_text_under_root(roots, manifest_path);
}

// The places nobody but the program may use: its data folder, then the folder and image of each
// vorle the app owns. Vorles of the command line are skipped here; check_receive_folder looks at
// those itself and gives another reason. With leave_out, check_new_paths keeps out the vorle it is
// adding to, whose folder it lists under a label of its own.
std::expected<std::vector<TakenPlace>, store::StoreError> taken_places(
    store::StateStore& store, const std::filesystem::path& data_dir,
    const std::optional<VorleId>& leave_out) {
  std::vector<TakenPlace> places = {{absolute_path(data_dir), "Brennoak's data folder"}};
  auto owned = all_owned(store);
  if (!owned) return std::unexpected(owned.error());
  for (const auto& v : *owned) {
    if (v.kind == store::OwningProgram::Cli || (leave_out && v.vorle_id == *leave_out)) continue;
    const std::string label = "the vorle " + quoted(v.name);
    places.push_back({absolute_path(v.root_path), label});
    if (v.image_path) places.push_back({absolute_path(*v.image_path), label});
  }
  return places;
}

// Runs the checks from cheap to costly and returns an entry whose name is free on this vorle.
// Nothing is stored, so when several paths are checked in a row the caller passes the earlier
// results in accepted.
std::expected<store::LinkedEntry, LinkError> check_new_paths(
    store::StateStore& store, const VorleId& id, const std::filesystem::path& data_dir,
    const std::vector<store::LinkedEntry>& accepted, const std::filesystem::path& path,
    std::uint64_t now_ms) {
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(LinkError(row.error()));
  if (!*row) return std::unexpected(LinkError(store::StoreError(store::StoreError::VorleNotFound{})));
  auto entries = store.linked_entries(id);
  if (!entries) return std::unexpected(LinkError(entries.error()));
  // Treats entries not yet stored like stored ones, so two paths of one batch can neither overlap
  // nor get the same name.
  entries->insert(entries->end(), accepted.begin(), accepted.end());

  // The test for empty has to come first, as front() on an empty string is undefined.
  if (path.empty() || path.native().front() != '/') {
    return std::unexpected(LinkError(LinkError::NotAbsolute{path}));
  }
  struct stat st;
  // lstat describes the link itself where stat would describe its target, and the SymbolicLink
  // check below depends on that.
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(
        LinkError(LinkError::Io{path, std::error_code(errno, std::system_category())}));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(LinkError(LinkError::SymbolicLink{path}));
  // Refuses sockets, pipes and devices, which have no fixed content to share.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return std::unexpected(LinkError(LinkError::NotFileOrFolder{path}));
  }

  const auto& own = (*row)->root_path;
  std::vector<TakenPlace> places = {{absolute_path(own), "the vorle's own folder"}};
  for (const auto& e : *entries) {
    places.push_back({absolute_path(e.path), quoted(e.name) + ", already shared"});
  }
  auto others = taken_places(store, data_dir, id);
  if (!others) return std::unexpected(LinkError(others.error()));
  places.insert(places.end(), others->begin(), others->end());
  if (auto overlap = find_overlap(path, places)) {
    return std::unexpected(LinkError(LinkError::Overlaps{
        path, std::string(relation_word(overlap->relation)), overlap->place->label}));
  }

  // A backslash is legal in a Linux file name but separates folders on Windows; here it is refused
  // with the same error as invalid UTF-8.
  auto name = last_name(path);
  if (!name || !valid_utf8(*name) || name->find('\\') != std::string::npos) {
    return std::unexpected(LinkError(LinkError::BadName{path}));
  }

  // Linked entries and the contents of the vorle's own folder meet at the top level of the
  // manifest. A linked name equal to a real file's would hide that file, since
  // path_text_under_root tries linked names first. Names are kept in lower case, so "Photos" and
  // "photos" clash as well.
  std::set<std::string> taken_lower;
  if (DIR* dir = ::opendir(own.c_str())) {
    while (true) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        // Saved before closedir, which may overwrite errno.
        int err = errno;
        ::closedir(dir);
        if (err != 0) {
          return std::unexpected(LinkError(LinkError::Io{own, std::error_code(err, std::system_category())}));
        }
        break;
      }
      std::string n = entry->d_name;
      if (n != "." && n != "..") taken_lower.insert(lower(n));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(LinkError(LinkError::Io{own, std::error_code(errno, std::system_category())}));
  }
  for (const auto& e : *entries) taken_lower.insert(lower(e.name));

  // The disk is asked as well as the set: it knows files made since the listing, and names the
  // file system treats as equal though their lower-case forms differ. The error code keeps a
  // failed lookup from throwing.
  std::string unique = unique_name(*name, [&](const std::string& candidate) {
    if (taken_lower.contains(lower(candidate))) return true;
    std::error_code ec;
    return std::filesystem::exists(own / candidate, ec);
  });
  // The name may differ from the last component of path, which stays as the caller gave it. Type
  // and disk come from the same lstat result the checks used.
  return store::LinkedEntry{unique, path, S_ISDIR(st.st_mode),
                            static_cast<std::uint64_t>(st.st_dev), now_ms};
}

// Leaves no vorle out, so a folder that touches the data folder or any place of an app-owned vorle
// is refused.
std::expected<void, FolderError> check_folder_free(store::StateStore& store,
                                                   const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& path) {
  auto places = taken_places(store, data_dir, std::nullopt);
  if (!places) return std::unexpected(FolderError(places.error()));
  if (auto overlap = find_overlap(path, *places)) {
    return std::unexpected(FolderError(FolderError::Taken{
        path, std::string(relation_word(overlap->relation)), overlap->place->label}));
  }
  return {};
}

// Applies three rules in turn, and the first one broken gives the error: places reserved for the
// program, places that are shared onward, and folders of other received vorles.
std::expected<void, FolderError> check_receive_folder(store::StateStore& store,
                                                      const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& path,
                                                      const VorleId& id) {
  if (auto free = check_folder_free(store, data_dir, path); !free) return free;

  auto owned = all_owned(store);
  if (!owned) return std::unexpected(FolderError(owned.error()));
  std::vector<TakenPlace> shared;
  for (const auto& v : *owned) {
    // The folders of the app's own vorles were already refused by check_folder_free, so only those
    // of the command line are added. Linked entries are collected for both kinds, because
    // taken_places does not list them.
    if (v.kind == store::OwningProgram::Cli) {
      shared.push_back({absolute_path(v.root_path), "the folder of your vorle " + quoted(v.name)});
    }
    auto entries = store.linked_entries(v.vorle_id);
    if (!entries) return std::unexpected(FolderError(entries.error()));
    for (const auto& e : *entries) {
      shared.push_back({absolute_path(e.path), e.path.string() + ", shared on " + quoted(v.name)});
    }
  }
  if (auto overlap = find_overlap(path, shared)) {
    return std::unexpected(FolderError(FolderError::Shared{
        path, std::string(relation_word(overlap->relation)), overlap->place->label,
        "what you receive there would be shared onward; choose another folder"}));
  }

  auto joined = store.list_joined_vorles();
  if (!joined) return std::unexpected(FolderError(joined.error()));
  auto forgetting = store.list_forgetting_vorles();
  if (!forgetting) return std::unexpected(FolderError(forgetting.error()));
  // A vorle being forgotten still holds its folder, so it counts like a joined one.
  joined->insert(joined->end(), forgetting->begin(), forgetting->end());
  std::vector<TakenPlace> received;
  for (const auto& j : *joined) {
    // The vorle's own present folder is no conflict, so the same vorle may be received there
    // again.
    if (j.vorle_id == id) continue;
    received.push_back({absolute_path(j.output_dir), "the folder of the received vorle " +
                                                         quoted(shown_vorle_name(j.name, j.vorle_id))});
  }
  if (auto overlap = find_overlap(path, received)) {
    return std::unexpected(FolderError(FolderError::Shared{
        path, std::string(relation_word(overlap->relation)), overlap->place->label,
        "each received vorle needs a folder of its own; choose another folder"}));
  }
  return {};
}

// Looks for reasons not to add this vorle, with ownership first: a vorle of this device is refused
// whoever asks. by_cli matters only when the app already receives it.
std::expected<void, ReceiveError> check_link_vorle(store::StateStore& store, const VorleId& id,
                                                   bool by_cli) {
  using namespace receive_error;
  // Its parameter type lets store errors and the plain variants convert to ReceiveError at the
  // call, so each return below stays short.
  auto fail = [](ReceiveError e) { return std::unexpected(std::move(e)); };
  auto live = store.owned_vorle(id);
  if (!live) return fail(live.error());
  auto removing = store.list_removing_vorles();
  if (!removing) return fail(removing.error());
  // Live vorles and those being removed give the same error, each with its stored name.
  if (*live) return fail(OwnVorle{(*live)->name});
  for (const auto& v : *removing) {
    if (v.vorle_id == id) return fail(OwnVorle{v.name});
  }
  auto retired = store.list_retired_vorles();
  if (!retired) return fail(retired.error());
  for (const auto& r : *retired) {
    if (r.vorle_id == id) return fail(RetiredVorle{});
  }
  auto joined = store.joined_vorle(id);
  if (!joined) return fail(joined.error());
  // A vorle not yet received passes, and so does one the command line receives, for either caller.
  if (!*joined || (*joined)->kind == store::OwningProgram::Cli) return {};
  // The command line is told the folder the app uses, while the app gets the name its window
  // shows, or the start of the id if there is none.
  if (by_cli) return fail(ReceivedByApp{(*joined)->output_dir});
  return fail(AlreadyReceived{shown_vorle_name((*joined)->name, id)});
}

}  // namespace brennoak::core
