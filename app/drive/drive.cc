/*
 * Keeps a folder in the file manager's sidebar by editing two files of the user, GTK's plain
 * bookmarks list and the user-places XBEL, and sets icons through gio. add_bookmarks and
 * remove_bookmarks read a file, pass its text through a function that returns the new text, and
 * hand both to write_text, which replaces the file only when they differ. One mutex covers the
 * whole of each such round. An entry is found again by its URI, so bookmark_uri must give the same
 * text for adding, testing and removing.
 */
#include "app/drive/drive.h"
#include "platform/encoding/compact.h"
#include "platform/encoding/utf8.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/words/words.h"
#include "core/paths/paths.h"

extern char** environ;

namespace brennoak::app::drive {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoHome = "cannot find your home folder";
constexpr const char* kIcon = "drive-removable-media-usb";

// Guards read, change and write together; without it two threads could both start from the same
// text and the later write would lose the earlier entry. It works within this process only.
std::mutex& bookmarks_lock() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::expected<fs::path, AppError> home() {
  auto h = env("HOME");
  if (!h) return std::unexpected(AppError(kNoHome));
  return fs::path(*h);
}

// The whole file; missing reads as empty.
std::expected<std::string, AppError> read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file reads as empty. Any other failure has to be an error, because the
    // callers write back what they read and would replace the user's bookmarks.
    if (errno == ENOENT) return std::string();
    return std::unexpected(AppError::io("cannot read " + path.string(),
                                        std::error_code(errno, std::generic_category())));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(AppError::io("cannot read " + path.string(), ec));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!encoding::is_utf8(out)) {
    return std::unexpected(AppError::io("cannot read " + path.string(),
                                        std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return out;
}

// A bookmarks file that is a symbolic link is edited at its target and stays a link.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  fs::path p = path;
  // A relative target counts from the link's own folder: /a/b/marks pointing to ../c/marks gives
  // /a/b/../c/marks. The 40 hops end a circle of links.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::expected<void, AppError> write_text(const fs::path& file, const std::string& old_text,
                                         const std::string& new_text) {
  // Unchanged text touches nothing, so a missing file is not created when there is nothing to put
  // in it.
  if (new_text == old_text) return {};
  fs::path path = write_target(file);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(AppError(ec.message()));
  // Written beside the target and renamed over it, so a reader sees the old file or the new one,
  // never half of it. Being in the same folder keeps the rename on one file system.
  fs::path tmp = path;
  tmp += ".brennoak-new";
  struct stat st {};
  bool had = ::stat(path.c_str(), &st) == 0;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Reads errno when called, so it must run before close or any other call that could change it.
  auto fail = [&](const fs::path& p) {
    return std::unexpected(
        AppError::io("cannot write " + p.string(), std::error_code(errno, std::generic_category())));
  };
  if (fd < 0) return fail(tmp);
  // The file keeps its mode.
  if (had && ::fchmod(fd, st.st_mode & 07777) != 0) {
    auto r = fail(tmp);
    ::close(fd);
    return r;
  }
  std::size_t off = 0;
  while (off < new_text.size()) {
    ssize_t n = ::write(fd, new_text.data() + off, new_text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto r = fail(tmp);
      ::close(fd);
      return r;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(path);
  return {};
}

// Splits into lines; a carriage return before a line feed is not part of the line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool is_folder_line(std::string_view line, const std::string& uri) {
  auto sp = line.find(' ');
  return line.substr(0, sp) == uri;
}

// Waits for gio to end and returns the raw wait status, or -1 when it could not be started.
// Arguments go over as a list with no shell, so spaces in a path need no quoting.
int run_gio(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("gio"));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // gio gets standard input, output and error only, whatever a library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "gio", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::expected<fs::path, AppError> drive_root() {
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / "Brennoak";
}

std::expected<fs::path, AppError> gtk_bookmarks_path() {
  if (auto c = core::xdg_base_folder("XDG_CONFIG_HOME")) return *c / "gtk-3.0/bookmarks";
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / ".config" / "gtk-3.0/bookmarks";
}

std::expected<fs::path, AppError> xbel_path() {
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / ".local/share/user-places.xbel";
}

std::string bookmark_uri(const fs::path& folder) {
  std::string text = encoding::lossy_utf8(folder.native());
  std::string out = "file://";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '/' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A line feed in a name would split the entry in GTK's line-based file, so control characters are
// dropped.
std::string bookmark_label(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string xbel_escape(std::string_view label) {
  std::string out;
  for (char c : label) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool gtk_text_has(std::string_view text, const std::string& uri) {
  for (auto line : lines_of(text)) {
    if (is_folder_line(line, uri)) return true;
  }
  return false;
}

// An entry already there is kept with its old label, so adding twice changes nothing. A last line
// without a line feed is closed first, or the new entry would run on from it.
std::string gtk_text_with(std::string_view text, const std::string& uri, const std::string& label) {
  if (gtk_text_has(text, uri)) return std::string(text);
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += uri + " " + label + "\n";
  return out;
}

// Removes every line for the URI. The kept lines are written with a bare line feed, so CR LF
// endings become LF.
std::string gtk_text_without(std::string_view text, const std::string& uri) {
  std::string out;
  for (auto line : lines_of(text)) {
    if (is_folder_line(line, uri)) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::string xbel_text_with(std::string_view text, const std::string& uri, const std::string& label) {
  if (text.find("<bookmark href=\"" + uri + "\"") != std::string_view::npos) return std::string(text);
  auto end = text.rfind("</xbel>");
  // No closing tag, as in a missing or empty file, returns the text as it came, so add_bookmarks
  // does not create this file.
  if (end == std::string_view::npos) return std::string(text);
  std::string block = "  <bookmark href=\"" + uri + "\">\n" + "   <title>" + xbel_escape(label) +
                      "</title>\n" + "   <info>\n" +
                      "    <metadata owner=\"http://freedesktop.org\">\n" +
                      "     <bookmark:icon name=\"" + kIcon + "\"/>\n" + "    </metadata>\n" +
                      "   </info>\n" + "  </bookmark>\n";
  std::string out(text.substr(0, end));
  out += block;
  out += text.substr(end);
  return out;
}

std::string xbel_text_without(std::string_view text, const std::string& uri) {
  auto open = text.find("<bookmark href=\"" + uri + "\"");
  if (open == std::string_view::npos) return std::string(text);
  auto close = text.find("</bookmark>", open);
  if (close == std::string_view::npos) return std::string(text);
  // Cuts from the start of the line to the line feed after the closing tag, so a block written by
  // xbel_text_with leaves no indentation or blank line.
  auto nl_before = text.rfind('\n', open);
  std::size_t from = nl_before == std::string_view::npos ? 0 : nl_before + 1;
  std::size_t to = close + std::string_view("</bookmark>").size();
  auto nl_after = text.find('\n', to);
  if (nl_after != std::string_view::npos) to = nl_after + 1;
  std::string out(text.substr(0, from));
  out += text.substr(to);
  return out;
}

// Looks at GTK's file only, and any failure reads as no bookmark. It takes no lock: write_text
// swaps the file by rename, so the text read is whole.
bool has_bookmark(const fs::path& folder) {
  auto path = gtk_bookmarks_path();
  if (!path) return false;
  auto text = read_text(*path);
  if (!text) return false;
  return gtk_text_has(*text, bookmark_uri(folder));
}

std::expected<void, AppError> add_bookmarks(const fs::path& folder, std::string_view vorle_name) {
  std::lock_guard guard(bookmarks_lock());
  auto uri = bookmark_uri(folder);
  auto label = bookmark_label(vorle_name);
  auto gtk = gtk_bookmarks_path();
  if (!gtk) return std::unexpected(gtk.error());
  auto text = read_text(*gtk);
  if (!text) return std::unexpected(text.error());
  // GTK's file is done first and is not put back if the second one fails; calling again finds that
  // entry and goes on to the XBEL file.
  if (auto w = write_text(*gtk, *text, gtk_text_with(*text, uri, label)); !w) return w;
  auto kde = xbel_path();
  if (!kde) return std::unexpected(kde.error());
  auto xbel = read_text(*kde);
  if (!xbel) return std::unexpected(xbel.error());
  return write_text(*kde, *xbel, xbel_text_with(*xbel, uri, label));
}

std::expected<void, AppError> remove_bookmarks(const fs::path& folder) {
  std::lock_guard guard(bookmarks_lock());
  auto uri = bookmark_uri(folder);
  auto gtk = gtk_bookmarks_path();
  if (!gtk) return std::unexpected(gtk.error());
  auto text = read_text(*gtk);
  if (!text) return std::unexpected(text.error());
  if (auto w = write_text(*gtk, *text, gtk_text_without(*text, uri)); !w) return w;
  auto kde = xbel_path();
  if (!kde) return std::unexpected(kde.error());
  struct stat st {};
  if (::stat(kde->c_str(), &st) != 0) return {};
  auto xbel = read_text(*kde);
  if (!xbel) return std::unexpected(xbel.error());
  return write_text(*kde, *xbel, xbel_text_without(*xbel, uri));
}

void set_drive_icon(const fs::path& folder) {
  run_gio({"set", folder.string(), "metadata::custom-icon-name", kIcon});
  auto root = drive_root();
  // Only for a folder directly inside the drive root: the root then loses any custom icon of its
  // own.
  if (root && folder.parent_path() == *root) {
    run_gio({"set", "-t", "unset", root->string(), "metadata::custom-icon-name"});
  }
}

// rmdir refuses a folder that still has something in it, so files are not lost; the result is
// ignored.
void remove_empty_folder(const fs::path& folder) { ::rmdir(folder.c_str()); }

// rename moves the folder in one step but only within one file system; across two it fails and
// current stays where it was. A non-empty folder already at target makes it fail as well. A
// home_folder created here is left in place then.
std::expected<fs::path, AppError> make_drive_root(const fs::path& home_folder,
                                                  const fs::path& current,
                                                  const std::string& new_name) {
  struct stat st {};
  if (::stat(home_folder.c_str(), &st) != 0 && ::mkdir(home_folder.c_str(), 0777) != 0) {
    return std::unexpected(AppError::io("cannot create " + home_folder.string(),
                                        std::error_code(errno, std::generic_category())));
  }
  fs::path target = home_folder / new_name;
  if (::rename(current.c_str(), target.c_str()) != 0) {
    return std::unexpected(AppError::io("cannot move the vorle into " + target.string(),
                                        std::error_code(errno, std::generic_category())));
  }
  return target;
}

std::string error_text_for_window(const AppError& error) {
  return words::window_text_for_error(error);
}

}  // namespace brennoak::app::drive
