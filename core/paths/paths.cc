/*
 * Brings paths to one comparable form, finds clashes with places in use, and gives files names
 * without replacing others. Comparison works on lists of components: resolved_path asks the system
 * for the real path, absolute_path makes that valid UTF-8, and find_overlap tests the result
 * against each place in turn. unique_name only proposes a name, through a predicate. The calls
 * that claim one, rename_no_replace and link_unnamed_file, return 0 or an errno value and fall
 * back to another system call where the first is refused.
 */
#include "core/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/encoding/utf8.h"

namespace brennoak::core {
namespace {

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result by malloc, so it must be released by free.
  // Every failure becomes nullopt, whether the path is missing or may not be searched.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}

// The components of a path: "/" first for an absolute one, then the names; empty and "."
// components dropped.
std::vector<std::string> parts(const std::string& text) {
  std::vector<std::string> out;
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  // start may equal the size, which yields one last empty part that is dropped; then start passes
  // the size and the loop ends. "/a//b/" gives "/", "a", "b".
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == "/") {
      out = "/";
      continue;
    }
    // No second slash after the root: "/", "a", "b" grows as "/", "/a", "/a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out += p[i];
  }
  return out;
}

// "." dropped, each ".." removing the name before it (and nothing at the root).
std::vector<std::string> normalise(const std::vector<std::string>& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (part == "..") {
      // Directly under the root neither branch applies, so "/.." becomes "/".
      if (!out.empty() && out.back() != "/" && out.back() != "..") {
        out.pop_back();
      } else if (out.empty() || out.back() == "..") {
        out.push_back(part);  // a relative path keeps leading ".."
      }
    } else {
      out.push_back(part);
    }
  }
  return out;
}

}  // namespace

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::string text = path.native();
  if (text.empty()) return {};
  if (text.front() != '/') {
    char buf[PATH_MAX];
    // If the current folder cannot be read the text stays relative, and the steps below still
    // handle it.
    if (::getcwd(buf, sizeof buf) != nullptr) text = std::string(buf) + "/" + text;
  }
  // Tried on the unchanged text first, because ".." after a symbolic link means the parent of the
  // link's target; removing it as text beforehand could lead to another folder.
  if (auto real = real_path(text)) return *real;
  std::vector<std::string> norm = normalise(parts(text));
  if (auto real = real_path(join(norm))) return *real;
  // Names are taken off the end until what remains exists. With link pointing to v,
  // "/r/link/new/file" sheds "file" and "new", "/r/link" resolves to "/r/v", and the names go back
  // in reverse order to give "/r/v/new/file".
  std::vector<std::string> left_behind;
  std::vector<std::string> trying = norm;
  while (true) {
    if (trying.empty() || trying.back() == "/" || trying.back() == "..") break;
    left_behind.push_back(trying.back());
    trying.pop_back();
    if (trying.empty()) break;
    if (auto real = real_path(join(trying))) {
      std::string out = *real;
      for (auto it = left_behind.rbegin(); it != left_behind.rend(); ++it) {
        if (out.empty() || out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
  }
  return join(norm);
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  // Where bytes were replaced the result no longer names the file on disk; open files through
  // resolved_path.
  return encoding::lossy_utf8(resolved_path(path).native());
}

std::optional<std::filesystem::path> xdg_base_folder(const char* name) {
  const char* value = std::getenv(name);
  // The empty value is caught here too, as its first character is the terminator.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Works on the text alone: links are not followed and ".." is an ordinary component, so resolve
  // both paths first if that matters.
  return parts(a.native()) == parts(b.native());
}

bool path_starts_with(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = parts(inner.native());
  auto o = parts(outer.native());
  if (o.size() > i.size()) return false;
  for (std::size_t k = 0; k < o.size(); ++k) {
    if (i[k] != o[k]) return false;
  }
  return true;
}

std::string_view relation_word(Relation relation) {
  switch (relation) {
    case Relation::Is:
      return "is";
    case Relation::Contains:
      return "contains";
    case Relation::IsInside:
      return "is inside";
  }
  return {};
}

std::optional<Overlap> find_overlap(const std::filesystem::path& path,
                                    const std::vector<TakenPlace>& places) {
  // Only the tested path is resolved; each place must already be in this form.
  const auto tested = absolute_path(path);
  for (const auto& place : places) {
    // Must come first, since path_starts_with is also true for equal paths. The Overlap points
    // into places, so the vector has to outlive it unchanged.
    if (same_path(tested, place.path)) return Overlap{&place, Relation::Is};
    if (path_starts_with(place.path, tested)) return Overlap{&place, Relation::Contains};
    if (path_starts_with(tested, place.path)) return Overlap{&place, Relation::IsInside};
  }
  return std::nullopt;
}

std::string unique_name(const std::string& name,
                        const std::function<bool(const std::string&)>& is_taken) {
  if (!is_taken(name)) return name;
  auto dot = name.rfind('.');
  std::string stem = name, extension;
  // A dot at the start belongs to the stem: ".bashrc" becomes ".bashrc (2)", while "a.tar.gz"
  // becomes "a.tar (2).gz".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!is_taken(candidate)) return candidate;
  }
}

bool path_exists_under(const std::filesystem::path& folder, const std::string& name) {
  struct stat st;
  return ::lstat((folder / name).c_str(), &st) == 0;
}

std::string free_folder_name(const std::filesystem::path& folder, const std::string& name) {
  // The name is free only at the moment of the look; claiming it still needs a call that refuses a
  // taken name.
  return unique_name(name, [&](const std::string& n) { return path_exists_under(folder, n); });
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to, RenameCall rename) {
  if (rename(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // Saved at once, because later calls overwrite errno.
  const int refused = errno;
  if (refused != EINVAL && refused != ENOSYS && refused != ENOTSUP) return refused;
  // linkat fails with EEXIST when the name is taken, so testing and claiming are one step. The
  // file briefly has both names until the old one is removed.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  // EPERM: a folder, or a file system without hard links.
  const int unlinkable = errno;
  // EEXIST returns here; only errors meaning that no hard link can be made go on to the plain
  // rename.
  if (unlinkable != EPERM && unlinkable != ENOTSUP && unlinkable != EMLINK && unlinkable != ENOSYS) {
    return unlinkable;
  }
  struct stat st;
  // Not following links makes a dangling one count as taken.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (rename(from_dir, from, to_dir, to, 0) == 0) return 0;
  return errno;
}

const char* file_name_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const auto slash = text.rfind('/');
  // The pointer is valid only while path lives unchanged. After a trailing slash it points at the
  // terminator, giving an empty name.
  return text.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

int link_unnamed_file(int fd, int to_dir, const char* to) {
  // By the descriptor itself where the process may (CAP_DAC_READ_SEARCH), else by its name
  // under /proc, which any process may link; a refusal of the first is remembered.
  static std::atomic<bool> by_name_only{false};
  // Relaxed order is enough: the flag guards no other data, and a thread that reads it late merely
  // repeats the refused attempt.
  if (!by_name_only.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", to_dir, to, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    by_name_only.store(true, std::memory_order_relaxed);
  }
  char name[40];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  // The /proc entry is itself a symbolic link, so it has to be followed to reach the open file.
  if (::linkat(AT_FDCWD, name, to_dir, to, AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace brennoak::core
