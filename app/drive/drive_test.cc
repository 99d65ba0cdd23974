/*
 * Checks the bookmark text functions on literal strings, then the file steps on real files in a
 * temporary directory. The fixture points HOME there, so paths worked out from the environment
 * land in it instead of the user's own home. The text tests compare exact output; the fixture
 * tests look at what is left on disk: content, inode, mode and links. Environment variables belong
 * to the whole process, so fixture tests must not run side by side in one process.
 */
#include "app/drive/drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace brennoak::app::drive {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct DriveHome : ::testing::Test {
  testing::TempDir dir;
  // Initialised before the constructor body replaces HOME, so it holds the earlier value for the
  // destructor to put back.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  DriveHome() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~DriveHome() override { ::setenv("HOME", old_home.c_str(), 1); }
  fs::path gtk() const { return dir.path() / ".config/gtk-3.0/bookmarks"; }
  fs::path xbel() const { return dir.path() / ".local/share/user-places.xbel"; }
};

TEST(BookmarkText, AddressAndLabels) {
  EXPECT_EQ(bookmark_uri("/home/user/Brennoak/Holiday 2024"),
            "file:///home/user/Brennoak/Holiday%202024");
  // The two bytes of the accented letter are escaped one by one, while ~ stays as it is. The next
  // case has a byte that is not valid UTF-8: it is replaced by U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(bookmark_uri("/h/\xC3\xA9~x"), "file:///h/%C3%A9~x");
  EXPECT_EQ(bookmark_uri(std::string("/h/\xff")), "file:///h/%EF%BF%BD");
  std::string name = "A&B <x> \"y\"";
  EXPECT_EQ(bookmark_label(name), name);
  EXPECT_EQ(xbel_escape(bookmark_label(name)), "A&amp;B &lt;x&gt; &quot;y&quot;");
  // Tab, line feed and the control character U+0085 are dropped. The literal is split after \x85
  // because a hex escape takes in the hex digits that follow, and d is one.
  EXPECT_EQ(bookmark_label("a\tb\nc\xC2\x85" "d'"), "abcd'");
}

TEST(BookmarkText, GtkFileGolden) {
  const std::string uri = "file:///home/user/Brennoak/Notes";
  struct Case {
    const char* what;
    std::string before;
    std::string added;
    std::string removed;
  };
  // Adding leaves a file that already has the address untouched, old label and CRLF included;
  // removing writes the remaining lines with LF endings. The whole address must match, so Notes2
  // survives the removal of Notes.
  std::vector<Case> cases = {
      {"empty", "", uri + " Notes\n", ""},
      {"no final line feed", "file:///a A", "file:///a A\n" + uri + " Notes\n", "file:///a A\n"},
      {"a longer name is another folder", "file:///home/user/Brennoak/Notes2 N\n",
       "file:///home/user/Brennoak/Notes2 N\n" + uri + " Notes\n",
       "file:///home/user/Brennoak/Notes2 N\n"},
      {"CRLF lines", "file:///a A\r\n" + uri + " Old\r\nfile:///b\r\n",
       "file:///a A\r\n" + uri + " Old\r\nfile:///b\r\n", "file:///a A\nfile:///b\n"},
      {"present without label", uri + "\n", uri + "\n", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(gtk_text_with(c.before, uri, "Notes"), c.added) << c.what;
    EXPECT_EQ(gtk_text_without(c.before, uri), c.removed) << c.what;
  }
}

TEST(BookmarkText, XbelGolden) {
  const std::string uri = "file:///h/Brennoak/A%26B";
  const std::string head = "<?xml version=\"1.0\"?>\n<xbel>\n  <bookmark href=\"file:///x\">\n"
                           "   <title>x</title>\n  </bookmark>\n";
  const std::string block =
      "  <bookmark href=\"" + uri + "\">\n   <title>A&amp;B</title>\n   <info>\n"
      "    <metadata owner=\"http://freedesktop.org\">\n"
      "     <bookmark:icon name=\"drive-removable-media-usb\"/>\n    </metadata>\n"
      "   </info>\n  </bookmark>\n";
  const std::string before = head + "</xbel>\n";
  const std::string after = head + block + "</xbel>\n";
  EXPECT_EQ(xbel_text_with(before, uri, "A&B"), after);
  EXPECT_EQ(xbel_text_with(after, uri, "A&B"), after) << "added once";
  EXPECT_EQ(xbel_text_with("", uri, "A&B"), "") << "no </xbel>, nothing changes";
  // Removal takes out the block with its indentation and line feeds, so adding and then removing
  // gives back the first text exactly.
  EXPECT_EQ(xbel_text_without(after, uri), before);
  EXPECT_EQ(xbel_text_without(before, uri), before);
}

TEST_F(DriveHome, AddTwiceRemoveAndNoXbelFileMade) {
  fs::path folder = dir.path() / "Brennoak/Notes";
  ASSERT_TRUE(add_bookmarks(folder, "Notes"));
  EXPECT_TRUE(has_bookmark(folder));
  EXPECT_FALSE(fs::exists(xbel())) << "no XBEL file is created";
  auto once = read(gtk());
  // The inode shows whether the file was replaced: a new file renamed over it would have another
  // number even with equal content.
  struct stat st1 {};
  ::stat(gtk().c_str(), &st1);
  ASSERT_TRUE(add_bookmarks(folder, "Notes"));
  struct stat st2 {};
  ::stat(gtk().c_str(), &st2);
  EXPECT_EQ(read(gtk()), once);
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "not rewritten the second time";
  ASSERT_TRUE(remove_bookmarks(folder));
  EXPECT_FALSE(has_bookmark(folder));
  EXPECT_EQ(read(gtk()), "");
}

TEST_F(DriveHome, ALinkedBookmarksFileIsEditedAtItsTargetAndKeepsItsMode) {
  fs::path target = dir.path() / "dotfiles/bookmarks";
  write(target, "file:///a A\n");
  ::chmod(target.c_str(), 0640);
  fs::create_directories(gtk().parent_path());
  // A relative link is resolved from its own folder: two levels up from .config/gtk-3.0 is the
  // home folder, so this reaches the target above.
  fs::create_symlink("../../dotfiles/bookmarks", gtk());
  write(xbel(), "<xbel>\n</xbel>\n");
  ::chmod(xbel().c_str(), 0600);
  fs::path folder = dir.path() / "Brennoak/N";
  ASSERT_TRUE(add_bookmarks(folder, "N"));
  EXPECT_TRUE(fs::is_symlink(gtk())) << "the link stays a link";
  EXPECT_EQ(read(target), "file:///a A\n" + bookmark_uri(folder) + " N\n");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::stat(xbel().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read(xbel()).find(bookmark_uri(folder)), std::string::npos);
}

TEST_F(DriveHome, ATemporaryThatIsALinkIsNotFollowed) {
  write(gtk(), "");
  fs::path elsewhere = dir.path() / "elsewhere";
  write(elsewhere, "keep");
  // The link sits at the name used for the temporary file. Opening it in the usual way would
  // follow the link and overwrite the other file; the add has to fail instead and name the
  // temporary in its message.
  fs::create_symlink(elsewhere, fs::path(gtk().string() + ".brennoak-new"));
  auto r = add_bookmarks(dir.path() / "Brennoak/N", "N");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot write " + gtk().string() + ".brennoak-new");
  EXPECT_EQ(read(elsewhere), "keep");
}

TEST_F(DriveHome, AnUnreadableFileIsAnErrorAndNonUtf8Too) {
  // The bytes FF and FE do not occur in UTF-8. The add reports a read error rather than rewriting
  // such text, and the lookup just answers false.
  write(gtk(), "\xff\xfe");
  auto r = add_bookmarks(dir.path() / "Brennoak/N", "N");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot read " + gtk().string());
  EXPECT_FALSE(has_bookmark(dir.path() / "Brennoak/N"));
}

TEST_F(DriveHome, ChangesAtTheSameMomentLoseNoLine) {
  write(xbel(), "<xbel>\n</xbel>\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // An add builds the new text from the old one; without the lock two threads could start from
    // the same text and the later write would drop the other's line. A failed ASSERT returns from
    // this lambda only, so the other threads run on.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        auto folder = dir.path() / ("Brennoak/v" + std::to_string(t) + "-" + std::to_string(i));
        ASSERT_TRUE(add_bookmarks(folder, "v"));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) {
      auto folder = dir.path() / ("Brennoak/v" + std::to_string(t) + "-" + std::to_string(i));
      EXPECT_TRUE(has_bookmark(folder)) << folder;
      EXPECT_NE(read(xbel()).find("\"" + bookmark_uri(folder) + "\""), std::string::npos) << folder;
    }
  }
}

// gio is started with standard input, output and error only: a descriptor some library left
// without close-on-exec does not reach it.
TEST_F(DriveHome, GioGetsNoDescriptorOfOurs) {
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  const auto seen = dir.path() / "seen";
  // A fake gio, found first through PATH, appends one line per run saying whether descriptor 97 is
  // open in its own process ($$).
  write(bin / "gio", "#!/bin/sh\n[ -e /proc/$$/fd/97 ] && echo open >>'" + seen.string() +
                         "' || echo closed >>'" + seen.string() + "'\n");
  fs::permissions(bin / "gio", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const int held = ::dup2(STDERR_FILENO, 97);  // not close-on-exec
  ASSERT_EQ(held, 97);
  set_drive_icon(dir.path() / "Brennoak" / "V");
  ::close(held);
  ::setenv("PATH", old_path.c_str(), 1);
  // Two lines mean that setting the icon runs gio twice and that both runs have written by the
  // time it returns.
  EXPECT_EQ(read(seen), "closed\nclosed\n");
}

TEST_F(DriveHome, XdgConfigHomeEmptyOrRelativeIsUnset) {
  for (const char* unset : {"", "cfg", "./cfg"}) {
    ::setenv("XDG_CONFIG_HOME", unset, 1);
    EXPECT_EQ(*gtk_bookmarks_path(), gtk()) << unset;
  }
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(*gtk_bookmarks_path(), fs::path("/cfg/gtk-3.0/bookmarks"));
  ::unsetenv("HOME");
  EXPECT_EQ(drive_root().error().message(), "cannot find your home folder");
}

}  // namespace
}  // namespace brennoak::app::drive
