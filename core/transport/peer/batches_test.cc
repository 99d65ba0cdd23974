#include "core/transport/peer/batches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "blobs/api/blobs.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::transport::peer {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class BatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::build({.workers = 2, .thread_name = "batches", .blocking_threads = 2}));
  }
  void TearDown() override {
    if (batches_) {
      auto closed = run(close_batches(*batches_, true));
      EXPECT_TRUE(closed) << closed.error().message();
    }
    rt_->shutdown();
  }
  template <class T>
  T run(Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  Batches& open_batches() {
    auto made = run(new_batches(*rt_, folder()));
    EXPECT_TRUE(made) << made.error().message();
    batches_ = std::move(*made);
    return *batches_;
  }
  blobs::api::Store store_of(const Batches& b) {
    return store_or_error(b).value();
  }
  std::expected<blobs::api::Store, TransportError> store_or_error(const Batches& b) {
    // block_on wants a result it can make empty.
    auto wrapped = [](Batches b) -> Task<std::optional<std::expected<blobs::api::Store, TransportError>>> {
      co_return co_await batch_store(b);
    };
    return *run(wrapped(b));
  }
  std::uint64_t opened_of(const Batches& b) {
    auto wrapped = [](Batches b) -> Task<std::uint64_t> { co_return (co_await numbered_batch_store(b)).value().opened; };
    return run(wrapped(b));
  }
  fs::path folder() const { return dir_.path() / "joined" / vorle_; }

  Task<std::expected<blobs::Hash, std::string>> add(blobs::api::Store store, std::string text) {
    blobs::api::AddBytesOptions o;
    o.data = blobs::Bytes::copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    auto tag = co_await blobs::api::add_bytes(store, std::move(o)).with_tag();
    if (!tag) co_return std::unexpected(tag.error().message());
    co_return tag->hash;
  }
  Task<bool> complete(blobs::api::Store store, blobs::Hash hash) {
    auto status = co_await blobs::api::blob_status(store, hash);
    co_return status && std::holds_alternative<blobs::api::BlobComplete>(*status);
  }

  testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<Batches> batches_;
  std::string vorle_ = "vorle";
};

TEST_F(BatchesTest, MadeWithItsParentsAndAManifestBatchHoldingTheStoreFiles) {
  Batches& b = open_batches();
  EXPECT_EQ(b.folder, folder());
  EXPECT_EQ(run(open_batch_name(b)), "manifest");
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"manifest"}));
  EXPECT_EQ(names_in(folder() / "manifest"),
            (std::set<std::string>{"blobs.db", "blobs.db-lock", "data", "temp"}));
}

TEST_F(BatchesTest, BatchNamesAreLettersDigitsAndDashesOnly) {
  Batches& b = open_batches();
  for (std::string bad : {"", "a/b", "a.b", "a_b", "a b", "..", "b1-é"}) {
    auto r = run(open_batch(b, bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "local blob storage failed: not a batch name: " + bad);
    auto c = run(close_batch(b, bad));
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message(), r.error().message());
    EXPECT_EQ(run(open_batch_name(b)), "manifest") << bad;
  }
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"manifest"}));
  for (std::string good : {"b0-0123456789abcdef", "ABC-xyz-09", "manifest"}) {
    EXPECT_TRUE(valid_batch_name(good)) << good;
    auto r = run(open_batch(b, good));
    ASSERT_TRUE(r) << good << ": " << r.error().message();
    EXPECT_EQ(run(open_batch_name(b)), good);
  }
}

TEST_F(BatchesTest, SwitchingKeepsEachBatchApartAndClosingTheOpenOneBringsBackTheManifest) {
  Batches& b = open_batches();
  auto manifest_blob = run(add(store_of(b), "the manifest"));
  ASSERT_TRUE(manifest_blob) << manifest_blob.error();
  // Opening the batch that is open already changes nothing.
  const auto first = opened_of(b);
  ASSERT_TRUE(run(open_batch(b, "manifest")));
  EXPECT_TRUE(run(complete(store_of(b), *manifest_blob)));
  EXPECT_EQ(opened_of(b), first);

  // Every store put in the slot is counted: what was seen of one says nothing of the next.
  ASSERT_TRUE(run(open_batch(b, "b1-00")));
  EXPECT_EQ(opened_of(b), first + 1);
  auto file_blob = run(add(store_of(b), "a file of batch one"));
  ASSERT_TRUE(file_blob);
  EXPECT_FALSE(run(complete(store_of(b), *manifest_blob)));

  // A batch that is not open: only its folder goes.
  fs::create_directories(folder() / "b2-00" / "data");
  ASSERT_TRUE(run(close_batch(b, "b2-00")));
  EXPECT_FALSE(fs::exists(folder() / "b2-00"));
  EXPECT_EQ(run(open_batch_name(b)), "b1-00");
  EXPECT_EQ(opened_of(b), first + 1);

  ASSERT_TRUE(run(close_batch(b, "b1-00")));
  EXPECT_EQ(run(open_batch_name(b)), "manifest");
  EXPECT_EQ(opened_of(b), first + 2);
  EXPECT_FALSE(fs::exists(folder() / "b1-00"));
  EXPECT_TRUE(run(complete(store_of(b), *manifest_blob)));
}

// Descriptors of this process that lead to a removed file under `folder`.
std::vector<std::string> removed_files_held(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(folder.string()) && target.ends_with(" (deleted)")) out.push_back(target);
  }
  return out;
}

// A long blob's space is given back after the folder has gone, before the slot serves anyone
// again; the folder's removal is the answer of the close, as with short blobs.
TEST_F(BatchesTest, ClosingABatchWithALongBlobGivesItsSpaceBackBeforeTheSlotIsUsedAgain) {
  Batches& b = open_batches();
  auto manifest_blob = run(add(store_of(b), "the manifest"));
  ASSERT_TRUE(manifest_blob);
  ASSERT_TRUE(run(open_batch(b, "b1-00")));
  auto short_blob = run(add(store_of(b), "a short blob"));
  ASSERT_TRUE(short_blob);
  // A sparse file stands in for a fetched blob's data: only its length counts here.
  const fs::path data = folder() / "b1-00" / "data";
  for (std::uintmax_t len : {std::uintmax_t{64} << 20, std::uintmax_t{16} << 20, std::uintmax_t{1} << 20}) {
    const fs::path long_file = data / ("long-" + std::to_string(len) + ".data");
    std::ofstream(long_file).close();
    fs::resize_file(long_file, len);
  }
  // A link to a long file elsewhere is removed as a link; its target is not held.
  const fs::path outside = dir_.path() / "outside.bin";
  std::ofstream(outside).close();
  fs::resize_file(outside, std::uintmax_t{32} << 20);
  fs::create_symlink(outside, data / "link.data");

  auto closed = run(close_batch(b, "b1-00"));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(fs::exists(folder() / "b1-00"));
  EXPECT_EQ(run(open_batch_name(b)), "manifest");
  EXPECT_TRUE(removed_files_held(folder()).empty());
  EXPECT_TRUE(run(complete(store_of(b), *manifest_blob)));
  EXPECT_TRUE(fs::exists(outside));

  // A batch that is not open goes the same way, and so does the next switch after it.
  ASSERT_TRUE(run(open_batch(b, "b2-00")));
  fs::create_directories(folder() / "b3-00" / "data");
  std::ofstream(folder() / "b3-00" / "data" / "long.data").close();
  fs::resize_file(folder() / "b3-00" / "data" / "long.data", std::uintmax_t{32} << 20);
  ASSERT_TRUE(run(close_batch(b, "b3-00")));
  EXPECT_FALSE(fs::exists(folder() / "b3-00"));
  ASSERT_TRUE(run(open_batch(b, "b4-00")));
  EXPECT_TRUE(removed_files_held(folder()).empty());
  EXPECT_EQ(run(open_batch_name(b)), "b4-00");
}

TEST_F(BatchesTest, AFailedSwitchLeavesALiveStoreInTheSlot) {
  Batches& b = open_batches();
  ASSERT_TRUE(run(open_batch(b, "b1-00")));
  auto blob = run(add(store_of(b), "kept in batch one"));
  ASSERT_TRUE(blob);
  // A plain file where the new batch's folder should go.
  std::ofstream(folder() / "b2-00") << "in the way";
  const auto before = opened_of(b);
  auto r = run(open_batch(b, "b2-00"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
  EXPECT_EQ(run(open_batch_name(b)), "b1-00");
  EXPECT_EQ(opened_of(b), before + 1);  // batch one opened again is another store
  // The slot's store answers, and still holds what batch one received.
  EXPECT_TRUE(run(complete(store_of(b), *blob)));
  auto more = run(add(store_of(b), "written after the failed switch"));
  EXPECT_TRUE(more) << (more ? "" : more.error());
}

TEST_F(BatchesTest, ClearingRemovesOnlyOtherBatchFoldersAndNeverFollowsALink) {
  Batches& b = open_batches();
  ASSERT_TRUE(run(open_batch(b, "b3-00")));
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "inner" / "keep.txt") << "not ours";
  for (const char* name : {"b1-00", "b2-00", "old-batch", "a.b", "with space"}) fs::create_directories(folder() / name / "data");
  std::ofstream(folder() / "plainfile") << "x";
  fs::create_directory_symlink(outside, folder() / "linked");
  auto r = run(clear_batches(b, {"b2-00"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"manifest", "b3-00", "b2-00", "a.b", "with space",
                                                        "plainfile", "linked"}));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));
}

TEST_F(BatchesTest, RemovingAMissingFolderSucceedsAndALinkGoesAsALink) {
  ASSERT_TRUE(run(remove_batch(*rt_, dir_.path() / "never-made")));
  fs::path target = dir_.path() / "target";
  fs::create_directories(target / "sub");
  std::ofstream(target / "sub" / "f") << "kept";
  fs::create_directory_symlink(target, dir_.path() / "batch-link");
  ASSERT_TRUE(run(remove_batch(*rt_, dir_.path() / "batch-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "batch-link")));
  EXPECT_TRUE(fs::exists(target / "sub" / "f"));
  // A fetcher folder that is itself a link: closing removes the link, not what it points to.
  fs::path real = dir_.path() / "real-folder";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_.path() / "folder-link");
  auto made = run(new_batches(*rt_, dir_.path() / "folder-link"));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(run(close_batches(*made, false)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "folder-link")));
  EXPECT_TRUE(fs::exists(real / "manifest" / "blobs.db"));
}

TEST_F(BatchesTest, ClosingKeepsOrRemovesTheFolder) {
  {
    auto made = run(new_batches(*rt_, folder()));
    ASSERT_TRUE(made);
    ASSERT_TRUE(run(open_batch(*made, "b1-00")));
    ASSERT_TRUE(run(close_batches(*made, true)));
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"manifest", "b1-00"}));
  }
  auto again = run(new_batches(*rt_, folder()));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(run(close_batches(*again, false)));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(fs::exists(folder().parent_path()));
}

TEST_F(BatchesTest, ABatchStoreAskedForDuringASwitchIsTheNewOne) {
  Batches& b = open_batches();
  using Answer = std::expected<blobs::api::Store, TransportError>;
  // Both ways a fetch asks for the open store wait for a switch that holds the lock.
  for (const bool numbered : {false, true}) {
    SCOPED_TRACE(numbered ? "numbered_batch_store" : "batch_store");
    const std::string name = numbered ? "b2-00" : "b1-00";
    const std::uint64_t before = opened_of(b);
    auto lock = run(lock_batches(b));
    // Holding the lock, ask for the store from another task; it must wait for the switch.
    auto asked = std::make_shared<std::promise<Answer>>();
    auto answer = asked->get_future();
    auto opened = std::make_shared<std::uint64_t>(0);
    rt_->spawn([](Batches b, bool numbered, std::shared_ptr<std::promise<Answer>> p,
                  std::shared_ptr<std::uint64_t> opened) -> Task<void> {
      if (!numbered) {
        p->set_value(co_await batch_store(b));
        co_return;
      }
      auto got = co_await numbered_batch_store(b);
      if (!got) {
        p->set_value(std::unexpected(got.error()));
        co_return;
      }
      *opened = got->opened;
      p->set_value(std::move(got->store));
    }(b, numbered, asked, opened));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(run(open_batch_locked(b, lock, name)));
    { auto released = std::move(lock); }
    auto store = answer.get();
    ASSERT_TRUE(store) << store.error().message();
    if (numbered) {
      EXPECT_EQ(*opened, before + 1);
    }
    auto blob = run(add(*store, "went into the new batch " + name));
    ASSERT_TRUE(blob);
    ASSERT_TRUE(run(open_batch(b, "manifest")));
    EXPECT_FALSE(run(complete(store_of(b), *blob)));
  }
}

// When the new store and every reopen fail, the slot holds no store: asking for it answers the
// error, and a later switch whose store opens puts a working one in place.
TEST_F(BatchesTest, ASlotWhoseStoresCannotBeOpenedHoldsNoneAndAnswersTheError) {
  struct Case {
    const char* what;
    bool through_close;  // close_batch of the open batch, else open_batch of another
  };
  for (const Case& c : {Case{"switch", false}, Case{"close", true}}) {
    SCOPED_TRACE(c.what);
    vorle_ = c.what;
    Batches& b = open_batches();
    const std::string open_name = c.through_close ? "b1-00" : "manifest";
    if (c.through_close) {
      ASSERT_TRUE(run(open_batch(b, open_name)));
    }
    // Every store's folder has a plain file in its place, so no open can make it; the open
    // store keeps working where its folder was moved to.
    for (const char* name : {"manifest", "b1-00", "b2-00"}) {
      if (fs::exists(folder() / name)) fs::rename(folder() / name, folder() / (std::string("moved-") + name));
      std::ofstream(folder() / name) << "in the way";
    }

    auto r = c.through_close ? run(close_batch(b, open_name)) : run(open_batch(b, "b2-00"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
    auto none = store_or_error(b);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("I/O error: ")) << none.error().message();

    // A later switch whose store opens brings the slot back.
    fs::remove(folder() / "b2-00");
    auto again = run(open_batch(b, "b2-00"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(run(open_batch_name(b)), "b2-00");
    auto blob = run(add(store_of(b), "written after the slot came back"));
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_TRUE(run(complete(store_of(b), *blob)));
    auto closed = run(close_batches(b, true));
    EXPECT_TRUE(closed) << closed.error().message();
    batches_.reset();
  }
}

// Closing a slot that holds no store shuts nothing down and still removes the folder.
TEST_F(BatchesTest, ClosingASlotWithoutAStoreRemovesTheFolder) {
  Batches& b = open_batches();
  fs::rename(folder() / "manifest", folder() / "moved");
  for (const char* name : {"manifest", "b1-00"}) std::ofstream(folder() / name) << "in the way";
  ASSERT_FALSE(run(open_batch(b, "b1-00")));
  ASSERT_FALSE(store_or_error(b));
  auto closed = run(close_batches(b, false));
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(fs::exists(folder()));
  batches_.reset();
}

}  // namespace
}  // namespace brennoak::core::transport::peer
