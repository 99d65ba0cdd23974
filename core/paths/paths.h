// How places are compared before one is given out: `absolute_path` (the one comparable form of a
// path), the overlap of a path with the places already taken, `unique_name` for a name that is
// taken, and `rename_no_replace`, the one way a name is taken only while it is free.
// absolute_path and find_overlap read the file system (real paths); unique_name is pure. Any
// thread; the file-system ones block.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennoak::core {

// The path joined to the current folder when relative, with every symbolic link and ".."
// resolved as far as the path exists and normalised lexically beyond that, its bytes as they
// are. An empty path stays empty. Never fails. The folder a user chose is taken this way: the
// links above it, and the folder itself when it is one, are theirs to point where they like.
std::filesystem::path resolved_path(const std::filesystem::path& path);
// resolved_path as UTF-8 text (invalid sequences replaced by U+FFFD), the form paths are
// compared in.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// An XDG base folder variable (XDG_DATA_HOME, XDG_CONFIG_HOME): its value when it is an absolute
// path; unset, empty and relative values count as unset, as the XDG rules say.
std::optional<std::filesystem::path> xdg_base_folder(const char* name);

// Component-by-component tests: /a/bc is not inside /a/b, and /a/ is /a.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` lies inside `outer` or is it.
bool path_starts_with(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A place already in use, with the words that name it in a message.
struct TakenPlace {
  std::filesystem::path path;  // made absolute
  std::string label;
};

// How a tested path meets a taken place, in the order they are tested.
enum class Relation { Is = 0, Contains = 1, IsInside = 2 };
// "is", "contains", "is inside".
std::string_view relation_word(Relation relation);

struct Overlap {
  const TakenPlace* place;
  Relation relation;
};

// The first place (in list order) the path meets, once made absolute.
std::optional<Overlap> find_overlap(const std::filesystem::path& path,
                                    const std::vector<TakenPlace>& places);

// The name itself when free, else "{stem} ({n}){extension}" for n = 2, 3, ... (the extension
// from the last dot, unless that dot starts the name; "{name} ({n})" without one).
std::string unique_name(const std::string& name,
                        const std::function<bool(const std::string&)>& is_taken);

// Whether something of that name is in the folder; a dangling link takes the name too.
bool path_exists_under(const std::filesystem::path& folder, const std::string& name);
// unique_name in a folder, every name path_exists_under finds being taken.
std::string free_folder_name(const std::filesystem::path& folder, const std::string& name);

// The path's last name (what filename() gives) as a text inside the path itself, ending where
// the path does: for the *at calls that take a name in an opened folder, with no copy made.
const char* file_name_of(const std::filesystem::path& path);

// renameat2's form, so tests can refuse its flags as NFS and FUSE file systems do.
using RenameCall = int (*)(int, const char*, int, const char*, unsigned int);

// Renames `from` onto `to` only while `to` is free: 0, or the error (EEXIST when taken). Where
// the file system refuses RENAME_NOREPLACE, a hard link and the removal of the old name do the
// same at once; for a folder, or where links are refused too, a plain rename follows a look
// that found `to` free. Never replaces what is at `to` that was there before the call.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to,
                      RenameCall rename = ::renameat2);

// Gives a file made without a name (O_TMPFILE, not O_EXCL) the name `to` in `to_dir`: 0, or the
// error (EEXIST when taken: a link never replaces, and never follows a link at `to`).
int link_unnamed_file(int fd, int to_dir, const char* to);

}  // namespace brennoak::core
