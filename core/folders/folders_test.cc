/*
 * Runs the folder rules against a real SQLite state database and real folders in a temporary
 * directory. SetUp builds the same small world anew for each test; a test then adds the folders,
 * links or rows it needs and asks one of the check functions about a path or an id. Most refusals
 * are compared as whole message texts, so the wording, the relation (is, is inside, contains) and
 * which obstacle is named first are all pinned here. The helpers add, link and join write database
 * rows directly, without going through the checks under test.
 */
#include "core/folders/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/ed25519/ed25519.h"
#include "core/store/sqlite/open.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;
using store::OwningProgram;

// These wrap names in the expected messages. They are spelled as bytes so that the comparison does
// not depend on the encoding the source is compiled with.
const std::string kO = "\xe2\x80\x9c";
const std::string kC = "\xe2\x80\x9d";

// The id is the public key of a freshly made key pair, so it serves both for new rows and, when
// never stored, as an id the database does not know.
VorleId new_id() { return VorleId{new_signing_key().public_key()}; }

// Real folders: a data folder, the vorle Photos (with Docs linked), another vorle of this
// program, one of the command-line program, one being removed, and two received vorles.
class FoldersTest : public ::testing::Test {
 protected:
  // The order matters: a vorle must be in the database before mark_removing or link can name it,
  // and the order of the add calls fixes the creation times.
  void SetUp() override {
    // The temporary directory may itself be reached through a symbolic link. Resolving it first
    // keeps the paths built here equal to those the checks compare and print.
    base_ = fs::canonical(dir_.path());
    data_ = base_ / "d1" / "data";
    fs::create_directories(data_);
    auto opened = store::open_state_database(data_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    photos_ = add("Photos", base_ / "Brennoak" / "Photos", OwningProgram::App);
    other_ = add("Other", base_ / "Brennoak" / "Other", OwningProgram::App);
    cli_ = add("Cli Thing", base_ / "cli", OwningProgram::Cli);
    gone_ = add("Going", base_ / "Brennoak" / "Going", OwningProgram::App);
    // The row stays in the database with its name and folder, which is why later tests still
    // expect refusals that name Going.
    ASSERT_TRUE(store_->mark_removing(gone_));
    fs::create_directories(base_ / "u" / "Documents");
    link(photos_, "Docs", base_ / "u" / "Documents");
    fs::create_directories(base_ / "cli-shared");
    link(cli_, "Shared", base_ / "cli-shared");
    received_ = join("Received", base_ / "recv");
    unnamed_ = join(std::nullopt, base_ / "recv2");
  }
  // Creates the folder on disk as well as the row, and returns the new id. Kind decides whose
  // vorle it is: those of OwningProgram::Cli are passed over by some checks and counted by others.
  VorleId add(const std::string& name, const fs::path& root, OwningProgram kind) {
    fs::create_directories(root);
    store::OwnedVorle row;
    row.vorle_id = new_id();
    row.name = name;
    row.root_path = root;
    row.kind = kind;
    row.created_at_ms = ++created_;  // lists go by creation time
    // A separate fresh key, so the node id differs from the vorle id and from that of every other
    // row.
    row.node_id = NodeId{new_signing_key().public_key()};
    EXPECT_TRUE(store_->add_owned_vorle(row));
    return row.vorle_id;
  }
  // The third value of the entry marks it as a folder, so this helper is for folders only; a
  // linked file needs its own entry with false there, as in RootsAndWhereManifestPathsLie.
  void link(const VorleId& id, const std::string& name, const fs::path& path) {
    store::LinkedEntry e{name, path, true, 1, 5};
    auto r = store_->add_linked_entry(id, e);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(r) << r.error().message();
  }
  // Without a name, messages fall back to "Vorle " and the first eight hex digits of the id. The
  // kind is left at its default, which check_link_vorle treats as received by the app.
  VorleId join(std::optional<std::string> name, const fs::path& out) {
    fs::create_directories(out);
    store::JoinedVorle row;
    row.vorle_id = new_id();
    row.output_dir = out;
    row.joined_at_ms = 1;
    row.name = std::move(name);
    auto r = store_->add_joined_vorle(row);
    EXPECT_TRUE(r) << r.error().message();
    return row.vorle_id;
  }
  // Members are destroyed in reverse order, so declaring the directory first makes it outlive
  // store_, whose database lies inside it.
  testing::TempDir dir_;
  fs::path base_, data_;
  std::shared_ptr<store::StateStore> store_;
  VorleId photos_, other_, cli_, gone_, received_, unnamed_;
  // Incremented before use: Photos gets 1, Other 2, Cli Thing 3 and Going 4.
  std::uint64_t created_ = 0;
};

TEST_F(FoldersTest, LinkingRefusals) {
  fs::create_directories(base_ / "good");
  // The target is a plain folder that is accepted under its own path in the last case, so the
  // refusal of the shortcut can come only from the link itself.
  fs::create_symlink(base_ / "good", base_ / "shortcut");
  ::mkfifo((base_ / "fifo").c_str(), 0600);
  fs::create_directories(base_ / "Brennoak" / "Other" / "inner");
  fs::create_directories(base_ / "cli" / "inner");
  fs::create_directories(base_ / "u" / "Documents" / "deep");
  fs::create_directories(base_ / "Brennoak" / "Going" / "inner");
  struct Case {
    fs::path path;
    std::string message;  // empty: accepted
  } cases[] = {
      {base_ / "Brennoak" / "Photos",
       (base_ / "Brennoak" / "Photos").string() +
           " is the vorle's own folder, which a link may not touch"},
      {base_ / "d1", (base_ / "d1").string() +
                         " contains Brennoak's data folder, which a link may not touch"},
      {"relative/x", "relative/x is not a full path"},
      {base_ / "shortcut", (base_ / "shortcut").string() +
                               " is a shortcut (a symbolic link); share what it points to instead"},
      {base_ / "fifo", (base_ / "fifo").string() + " is neither a file nor a folder"},
      {base_ / "missing", "I/O error on " + (base_ / "missing").string() + ": No such file or directory"},
      {base_ / "u" / "Documents" / "deep", (base_ / "u" / "Documents" / "deep").string() +
                                               " is inside " + kO + "Docs" + kC +
                                               ", already shared, which a link may not touch"},
      {base_ / "Brennoak" / "Other" / "inner", (base_ / "Brennoak" / "Other" / "inner").string() +
                                                   " is inside the vorle " + kO + "Other" + kC +
                                                   ", which a link may not touch"},
      {base_ / "Brennoak" / "Going" / "inner", (base_ / "Brennoak" / "Going" / "inner").string() +
                                                   " is inside the vorle " + kO + "Going" + kC +
                                                   ", which a link may not touch"},
      {base_ / "cli" / "inner", ""},  // the command-line program's vorles do not count here
      {base_ / "good", ""},
  };
  // Cases do not affect one another: the accepted list is empty each time and no returned entry is
  // stored.
  for (const auto& c : cases) {
    auto r = check_new_paths(*store_, photos_, data_, {}, c.path, 77);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      // ASSERT, not EXPECT, because the next line reads error(), which is undefined on a result
      // that holds a value.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// A name must differ from what already lies in the vorle's own folder and from its linked entries,
// ignoring case. The folder "photos" on disk therefore turns the new "Photos" into "Photos (2)".
TEST_F(FoldersTest, LinkedNamesAreMadeUniqueInTheVorle) {
  auto own = base_ / "Brennoak" / "Photos";
  fs::create_directories(own / "photos");
  std::ofstream(own / "report.tar.gz") << "x";
  fs::create_directories(base_ / "m" / "Photos");
  std::ofstream(base_ / "m" / "report.tar.gz") << "y";
  fs::create_directories(base_ / "n" / "DOCS");

  auto photos = check_new_paths(*store_, photos_, data_, {}, base_ / "m" / "Photos", 77);
  ASSERT_TRUE(photos) << photos.error().message();
  EXPECT_EQ(photos->name, "Photos (2)");
  EXPECT_TRUE(photos->is_dir);
  EXPECT_EQ(photos->path, base_ / "m" / "Photos");
  EXPECT_EQ(photos->added_at_ms, 77u);
  // The recorded disk must equal the device number the system gives for the folder itself; lstat
  // would not follow a symbolic link.
  struct stat st;
  ::lstat((base_ / "m" / "Photos").c_str(), &st);
  EXPECT_EQ(photos->disk, static_cast<std::uint64_t>(st.st_dev));

  auto report = check_new_paths(*store_, photos_, data_, {}, base_ / "m" / "report.tar.gz", 1);
  ASSERT_TRUE(report);
  // The number goes before the last extension only: "report.tar.gz" splits into "report.tar" and
  // ".gz".
  EXPECT_EQ(report->name, "report.tar (2).gz");
  EXPECT_FALSE(report->is_dir);

  auto docs = check_new_paths(*store_, photos_, data_, {}, base_ / "n" / "DOCS", 1);
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->name, "DOCS (2)");  // against the linked entry Docs, case aside
}

TEST_F(FoldersTest, TwoPathsOfOneCommandNamingOneFolder) {
  fs::create_directories(base_ / "x" / "Music");
  auto first = check_new_paths(*store_, photos_, data_, {}, base_ / "x" / "Music", 1);
  ASSERT_TRUE(first);
  // The first entry was never stored, so only the accepted list can reveal the clash. The detour
  // through ".." shows that the comparison is not one of path text, since x/../x/Music must count
  // as x/Music.
  auto second = check_new_paths(*store_, photos_, data_, {*first}, base_ / "x" / ".." / "x" / "Music", 1);
  ASSERT_FALSE(second);
  auto* overlap = second.error().get<LinkError::Overlaps>();
  ASSERT_TRUE(overlap);
  EXPECT_EQ(overlap->relation, "is");
  EXPECT_EQ(overlap->other, kO + "Music" + kC + ", already shared");
}

TEST_F(FoldersTest, LinkingToAVorleNotInTheDatabase) {
  // base_ also contains the data folder, which would be a refusal of its own; the expected message
  // shows that the unknown vorle is reported first.
  auto r = check_new_paths(*store_, new_id(), data_, {}, base_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this vorle is not in the database");
}

// Two kinds of refusal appear: places reserved for Brennoak, and places where received files would
// be shared onward or mixed with another received vorle. Several paths, such as Photos/x, do not
// exist yet and must still be judged by the folders above them.
TEST_F(FoldersTest, ReceiveFolders) {
  fs::create_directories(base_ / "free");
  fs::create_directories(base_ / "u" / "Documents" / "in");
  // A receive folder below this link really lands in Photos. The refusal must see through the
  // link, while the message still shows the path as it was given.
  fs::create_symlink(base_ / "Brennoak" / "Photos", base_ / "to-photos");
  const std::string onward = "what you receive there would be shared onward; choose another folder";
  const std::string own_folder = "each received vorle needs a folder of its own; choose another folder";
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {base_ / "free", ""},
      {base_ / "recv", ""},  // the vorle's own earlier folder
      {data_, data_.string() + " is Brennoak's data folder, which only Brennoak may use"},
      {base_ / "Brennoak" / "Photos" / "x", (base_ / "Brennoak" / "Photos" / "x").string() +
                                                " is inside the vorle " + kO + "Photos" + kC +
                                                ", which only Brennoak may use"},
      {base_ / "to-photos" / "new", (base_ / "to-photos" / "new").string() +
                                        " is inside the vorle " + kO + "Photos" + kC +
                                        ", which only Brennoak may use"},
      {base_ / "u" / "Documents" / "in", (base_ / "u" / "Documents" / "in").string() + " is inside " +
                                             (base_ / "u" / "Documents").string() + ", shared on " +
                                             kO + "Photos" + kC + ": " + onward},
      {base_ / "cli-shared", (base_ / "cli-shared").string() + " is " +
                                 (base_ / "cli-shared").string() + ", shared on " + kO +
                                 "Cli Thing" + kC + ": " + onward},
      {base_ / "cli" / "x", (base_ / "cli" / "x").string() + " is inside the folder of your vorle " +
                                kO + "Cli Thing" + kC + ": " + onward},
      {base_ / "recv2", (base_ / "recv2").string() + " is the folder of the received vorle " + kO +
                            "Vorle " + unnamed_.to_hex().substr(0, 8) + kC + ": " + own_folder},
  };
  for (const auto& c : cases) {
    // Every case asks on behalf of received_, which is why recv is accepted and recv2, the folder
    // of unnamed_, is refused.
    auto r = check_receive_folder(*store_, data_, c.path, received_);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // The same recv tree seen from the other vorle: what was allowed to its owner is now refused,
  // also for a subfolder that does not exist.
  auto other = check_receive_folder(*store_, data_, base_ / "recv" / "sub", unnamed_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), (base_ / "recv" / "sub").string() +
                                         " is inside the folder of the received vorle " + kO +
                                         "Received" + kC + ": " + own_folder);
}

TEST_F(FoldersTest, NewVorleFolders) {
  EXPECT_TRUE(check_folder_free(*store_, data_, base_ / "Brennoak" / "New"));
  // A vorle of the command-line program does not block a new one here, although
  // check_receive_folder refuses the same tree.
  EXPECT_TRUE(check_folder_free(*store_, data_, base_ / "cli"));
  // This folder holds Photos, Other and Going at once; the message names Photos, the one created
  // first.
  auto r = check_folder_free(*store_, data_, base_ / "Brennoak");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (base_ / "Brennoak").string() + " contains the vorle " + kO +
                                     "Photos" + kC + ", which only Brennoak may use");
  auto removing = check_folder_free(*store_, data_, base_ / "Brennoak" / "Going");
  ASSERT_FALSE(removing);  // a folder being removed still counts
  EXPECT_TRUE(removing.error().get<FolderError::Taken>());
}

TEST_F(FoldersTest, RootsAndWhereManifestPathsLie) {
  std::ofstream(base_ / "notes.txt") << "n";
  ASSERT_TRUE(store_->add_linked_entry(photos_, {"notes.txt", base_ / "notes.txt", false, 1, 5}));
  auto roots = vorle_roots(*store_, photos_);
  ASSERT_TRUE(roots);
  // The own folder carries neither a disk nor a name, which tells it apart from a linked entry.
  EXPECT_EQ(roots->own, (VorleRoot{std::nullopt, base_ / "Brennoak" / "Photos", std::nullopt, true}));
  ASSERT_EQ(roots->linked.size(), 2u);
  EXPECT_EQ(roots->linked[0].name, "Docs");
  EXPECT_EQ(path_under_root(*roots, "Docs/a.txt"), base_ / "u" / "Documents" / "a.txt");
  // The match is byte for byte, so "docs" misses the entry "Docs" and falls to the own folder,
  // unlike the check for unique names, which ignores case.
  EXPECT_EQ(path_under_root(*roots, "docs/a.txt"), base_ / "Brennoak" / "Photos" / "docs" / "a.txt");
  // With nothing after the entry's name the result is the entry's own path. A linked file such as
  // notes.txt is found this way.
  EXPECT_EQ(path_under_root(*roots, "Docs"), base_ / "u" / "Documents");
  EXPECT_EQ(path_under_root(*roots, "notes.txt"), base_ / "notes.txt");
  EXPECT_EQ(path_under_root(*roots, "a/b/c"), base_ / "Brennoak" / "Photos" / "a" / "b" / "c");
  auto missing = vorle_roots(*store_, new_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this vorle is not in the database");
}

TEST_F(FoldersTest, WhichLinksThisDeviceMayReceive) {
  auto cli_received = join("By cli", base_ / "cli-recv");
  // Join leaves the row as the app's, so the kind is changed afterwards. The app may still receive
  // such a vorle, as the case with by_cli false expects.
  ASSERT_TRUE(store_->update_joined(cli_received, {store::JoinedChange::Kind{OwningProgram::Cli}}));
  auto forgotten = join("Forgotten", base_ / "forgotten");
  ASSERT_TRUE(store_->update_joined(forgotten, {store::JoinedChange::Forgetting{}}));
  // Photos received too: owning comes first.
  store::JoinedVorle both;
  // Photos is now in both the owned and the received rows, and the first case expects the message
  // about owning.
  both.vorle_id = photos_;
  both.output_dir = base_ / "both";
  ASSERT_TRUE(store_->add_joined_vorle(both));

  store::OwnedVorle relinked;
  relinked.vorle_id = new_id();
  relinked.name = "Relinked";
  relinked.root_path = base_ / "Brennoak" / "Relinked";
  relinked.created_at_ms = 100;
  relinked.node_id = NodeId{new_signing_key().public_key()};
  ASSERT_TRUE(store_->add_owned_vorle(relinked));
  // The copy keeps name, folder and creation time; only the two ids are new. After replace_link
  // the old id must be refused as a former vorle, not as a present one.
  store::OwnedVorle replacement = relinked;
  replacement.vorle_id = new_id();
  replacement.node_id = NodeId{new_signing_key().public_key()};
  auto replaced = store_->replace_link(relinked.vorle_id, replacement, 200);
  ASSERT_TRUE(replaced) << replaced.error().message();

  struct Case {
    VorleId id;
    bool by_cli;
    std::string message;  // empty: may receive
  } cases[] = {
      {photos_, false, "this is one of your own vorles (" + kO + "Photos" + kC + ")"},
      {gone_, false, "this is one of your own vorles (" + kO + "Going" + kC + ")"},
      {relinked.vorle_id, false,
       "this was one of your own vorles, before you changed its sharing link"},
      {received_, false, "you already receive this vorle (" + kO + "Received" + kC + ")"},
      {unnamed_, false,
       "you already receive this vorle (" + kO + "Vorle " + unnamed_.to_hex().substr(0, 8) + kC +
           ")"},
      {received_, true,
       "Brennoak (the app) receives this vorle, into " + (base_ / "recv").string() +
           "; use the app, or forget the vorle there first"},
      {cli_received, false, ""},
      {forgotten, false, ""},
      {new_id(), false, ""},
  };
  for (const auto& c : cases) {
    // The same received_ id is asked with both values of by_cli: the app hears that it already
    // receives the vorle, the companion program hears which folder the app uses.
    auto r = check_link_vorle(*store_, c.id, c.by_cli);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      // These refusals are rules, not failures of the system, so no underlying cause may be
      // attached.
      EXPECT_FALSE(r.error().cause());
    }
  }
  // The debug form names the receive error's variant.
  auto own = check_link_vorle(*store_, received_, true);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().is<receive_error::ReceivedByApp>()) << own.error().debug();
}

}  // namespace
}  // namespace brennoak::core
