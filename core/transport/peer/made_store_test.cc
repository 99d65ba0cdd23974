// The made-blob store in process: its answers to every request kind, the blobs it makes (sizes,
// outboards, bytes), and what it withdraws when a file or outboard no longer fits.
#include "core/transport/peer/made_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "blobs/api/blobs.h"
#include "core/blob/stream/stream.h"
#include "core/disk/turns/clock.h"
#include "core/manifest/catalogue/catalogue.h"
#include "platform/blake3/blake3.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_handle.h"
#include "platform/verified/verified.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::transport {
namespace {

using runtime::Task;
namespace api = blobs::api;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 977);
  return v;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> enciphered(const std::vector<std::uint8_t>& plain,
                                     std::shared_ptr<const Cipher> cipher) {
  Hash ph{blake3::hash(std::span<const std::uint8_t>(plain))};
  auto reader = EncipheringReader::make(read_from_bytes(plain), cipher, ph);
  std::vector<std::uint8_t> out, buf(70000);
  for (;;) {
    auto n = reader->read(buf);
    if (!*n) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

// Every free place of a window budget, held by others one each until the end of the test.
struct HeldByOthers {
  explicit HeldByOthers(std::shared_ptr<WindowBudget> budget) : places(std::move(budget)) {
    for (auto h = places->share(); places->try_take(*h); h = places->share()) holders.push_back(h);
  }
  ~HeldByOthers() {
    for (auto& h : holders) places->give_back(*h);
  }
  std::shared_ptr<WindowBudget> places;
  std::vector<std::shared_ptr<WindowBudget::Share>> holders;
};

struct MadeStoreTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt =
      *runtime::Runtime::build({.workers = 2, .thread_name = "made", .blocking_threads = 2});
  testing::TempDir dir;
  std::filesystem::path folder = dir.path() / "files";
  std::filesystem::path outboards = dir.path() / "outboards";
  std::shared_ptr<const Cipher> cipher = make_xchacha_cipher(CipherKey{7}, CipherKey{8});
  Serving serving;
  std::pair<DemandSender, DemandReceiver> demand = demand_channel();
  MadeStoreState state;
  std::optional<api::Store> store;
  std::shared_ptr<Manifest> manifest = std::make_shared<Manifest>();
  std::unordered_map<Hash, ReadyFile> ready;
  const StoreKey key = 4;

  void SetUp() override {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outboards);
    state.outboards = outboards;
    state.cipher = std::make_shared<CipherSlot>();
    state.cipher->cipher = cipher;
    state.served = std::make_shared<ServedVersion>();
    state.withdraw = WithdrawReady(serving, key, demand.first.weak());
    state.disks = new_made_disk_state(disk::new_disk_turns(disk::system_turn_clock()));
    store = start_made_store(state);
    served_insert(serving, key, *store);
  }
  void TearDown() override { rt->block_on(api::shutdown(*store)); }

  // Writes a file, makes it ready as hashing does, and puts it in the served version.
  Hash add(const std::string& name, const std::vector<std::uint8_t>& plain) {
    write_file(folder / name, plain);
    auto hashed = hash_file(name, folder / name, cipher, nullptr, outboards);
    EXPECT_TRUE(hashed);
    int fd = ::open((folder / name).c_str(), O_RDONLY);
    auto st = ready_state_of_fd(fd);
    ::close(fd);
    manifest->entries.push_back(hashed->entry);
    ready[hashed->entry.blob_hash] =
        ReadyFile{hashed->plaintext_hash, static_cast<std::uint32_t>(manifest->entries.size() - 1), *st};
    install();
    return hashed->entry.blob_hash;
  }
  void install() {
    ReadyVersion v;
    v.roots.own.path = folder;
    v.files = manifest;
    v.ready = ready;
    std::lock_guard lock(state.served->mutex);
    state.served->version = std::move(v);
  }

  std::vector<api::EncodedItem> items(const Hash& hash,
                                      const blobs::ChunkSet& set = blobs::ChunkSet::all(),
                                      std::size_t queue = 32) {
    return rt->block_on([&]() -> Task<std::vector<api::EncodedItem>> {
      api::ExportBaoRequest req{hash, set};
      auto progress = api::export_bao(*store, std::move(req), queue);
      std::vector<api::EncodedItem> out;
      for (;;) {
        auto next = co_await progress.next();
        if (!next || !*next) break;
        out.push_back(std::move(**next));
      }
      co_return out;
    }());
  }
  std::optional<std::vector<std::uint8_t>> blob(const Hash& hash) {
    auto bytes = rt->block_on(api::export_bao_stream(*store, hash));
    if (!bytes) return std::nullopt;
    return bytes->to_vector();
  }
  std::vector<Demand> notes() {
    std::vector<Demand> out;
    while (auto n = demand.second.try_recv()) out.push_back(*n);
    return out;
  }
};

TEST_F(MadeStoreTest, MadeBlobsHaveTheirSizesOutboardsAndBytes) {
  struct Case {
    std::size_t plain;
    std::uint64_t blob;
    std::optional<std::uint64_t> outboard;
  } cases[] = {
      {0, 37, std::nullopt},          {16347, 16384, std::nullopt}, {16348, 16385, 64},
      {65536, 65573, 256},            {65537, 65590, 256},          {1048576, 1048853, 4096},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    auto plain = pattern(c.plain, seed++);
    auto hash = add("f" + std::to_string(c.plain), plain);
    EXPECT_EQ(served_blob_size(state, hash), c.blob) << c.plain;
    auto ob = outboard_path(outboards, hash);
    if (c.outboard)
      EXPECT_EQ(std::filesystem::file_size(ob), *c.outboard) << c.plain;
    else
      EXPECT_FALSE(std::filesystem::exists(ob)) << c.plain;
    auto got = blob(hash);
    ASSERT_TRUE(got) << c.plain;
    EXPECT_EQ(*got, enciphered(plain, cipher)) << c.plain;
  }
  // The empty file's stream: its size, one leaf of 37 bytes, done.
  auto empty = items(manifest->entries[0].blob_hash);
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(std::get<api::EncodedSize>(empty[0]).size, 37u);
  EXPECT_EQ(std::get<api::BaoLeaf>(empty[1]).data.size(), 37u);
  EXPECT_TRUE(std::holds_alternative<api::EncodedDone>(empty[2]));
  EXPECT_TRUE(notes().empty());
}

// A blob made whole in the export's first step goes out from the job that made it when the
// requester's queue has room for all its items, and else the rest goes on as a task: the stream
// is the same either way.
TEST_F(MadeStoreTest, ASmallBlobsStreamIsWholeWhateverRoomItsRequesterHas) {
  auto plain = pattern(4096, 5);
  auto hash = add("small", plain);
  const auto whole = enciphered(plain, cipher);
  for (std::size_t queue : {1, 2, 32}) {
    auto got = items(hash, blobs::ChunkSet::all(), queue);
    ASSERT_EQ(got.size(), 3u) << queue;
    EXPECT_EQ(std::get<api::EncodedSize>(got[0]).size, whole.size()) << queue;
    auto leaf = std::get<api::BaoLeaf>(got[1]).data.to_vector();
    EXPECT_TRUE(leaf == whole) << queue;
    EXPECT_TRUE(std::holds_alternative<api::EncodedDone>(got[2])) << queue;
  }
  EXPECT_TRUE(notes().empty());
}

// An export that finds every work slot of its vorle taken waits for one, unanswered, and then
// gives the same whole stream as one started at once; one of a blob not served is answered at
// once, slots or none.
TEST_F(MadeStoreTest, AnExportWithoutAFreeSlotWaitsForOneThenSendsTheWholeBlob) {
  auto plain = pattern(4096, 9);
  auto hash = add("waits", plain);
  const auto whole = enciphered(plain, cipher);
  for (std::size_t i = 0; i < kMadeWorkPerVorle; ++i) ASSERT_TRUE(state.limit->try_acquire());
  Hash other;
  other.bytes.fill(2);
  auto unserved = items(other);
  ASSERT_EQ(unserved.size(), 1u);
  EXPECT_EQ(std::get<blobs::IoError>(unserved[0]).message(), "this blob is not in the version served");

  auto progress = std::make_shared<api::ExportBaoProgress>(api::export_bao(*store, api::ExportBaoRequest{hash, blobs::ChunkSet::all()}, 32));
  ASSERT_TRUE(rt->block_on(progress->start()));
  // The store's actor has taken the request once its queue is empty; the export then waits.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state.limit->waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(state.limit->waiting(), 1u);
  EXPECT_FALSE(progress->try_next());
  for (std::size_t i = 0; i < kMadeWorkPerVorle; ++i) state.limit->release();
  auto got = rt->block_on([](std::shared_ptr<api::ExportBaoProgress> p) -> Task<std::vector<api::EncodedItem>> {
    std::vector<api::EncodedItem> out;
    for (;;) {
      auto next = co_await p->next();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    co_return out;
  }(progress));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<api::EncodedSize>(got[0]).size, whole.size());
  EXPECT_TRUE(std::get<api::BaoLeaf>(got[1]).data.to_vector() == whole);
  EXPECT_TRUE(std::holds_alternative<api::EncodedDone>(got[2]));
  EXPECT_TRUE(notes().empty());
}

// A blob of several of the export's windows, of an odd size, gives the very stream an encoder
// over its whole enciphered bytes and outboard gives: for all of it and for ranges that start
// and end inside windows, groups and chunks.
TEST_F(MadeStoreTest, ExportsAreTheStreamOfTheWholeEncipheredBlob) {
  auto plain = pattern(3 * 1048576 + 12345, 9);
  auto hash = add("big", plain);
  auto whole = enciphered(plain, cipher);
  auto tree = verified::hash_and_outboard(whole);
  ASSERT_EQ(tree.hash, hash.bytes);
  verified::MemoryReadAt data(whole), ob(tree.outboard);
  const std::uint64_t chunks = (whole.size() + 1023) / 1024;
  const blobs::ChunkSet sets[] = {
      blobs::ChunkSet::all(),
      blobs::ChunkSet::range(0, 1),
      blobs::ChunkSet::range(1000, 1100),  // across a window's end
      *blobs::ChunkSet::from_boundaries({5, 9, 64, 70, 2047, 2049, chunks - 3}),
      blobs::ChunkSet::from(chunks - 1),
  };
  for (const auto& set : sets) {
    auto want = verified::encode_stream(whole.size(), set, data, ob);
    ASSERT_TRUE(want);
    auto got = items(hash, set);
    std::vector<std::uint8_t> wire;
    for (const auto& item : got) {
      if (auto* size = std::get_if<api::EncodedSize>(&item)) {
        for (int i = 0; i < 8; ++i) wire.push_back(static_cast<std::uint8_t>(size->size >> (8 * i)));
      } else if (auto* p = std::get_if<api::BaoParent>(&item)) {
        wire.insert(wire.end(), p->left.begin(), p->left.end());
        wire.insert(wire.end(), p->right.begin(), p->right.end());
      } else if (auto* leaf = std::get_if<api::BaoLeaf>(&item)) {
        ASSERT_EQ(leaf->offset % 16384, 0u);
        wire.insert(wire.end(), leaf->data.span().begin(), leaf->data.span().end());
      }
    }
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::holds_alternative<api::EncodedDone>(got.back())) << set.to_string();
    EXPECT_TRUE(wire == *want) << set.to_string() << ": " << wire.size() << " bytes, not " << want->size();
  }
  EXPECT_TRUE(notes().empty());
}

// A reader that drops its get after the first leaf, while the export is making its next window:
// the export and that window's work end (the file is closed once nothing holds it), no read
// stays in the disk's turn, and the next get of the blob is whole.
TEST_F(MadeStoreTest, ADroppedExportLeavesNoWorkNorTurnBehind) {
  auto plain = pattern(12 * 1048576 + 777, 3);
  auto hash = add("dropped", plain);
  const auto path = std::filesystem::canonical(folder / "dropped");
  auto file_open = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
    }
    return false;
  };
  auto readers_in_turn = [&] {
    std::lock_guard lock(state.disks->mutex);
    std::uint32_t users = 0;
    for (auto& [dev, shared] : state.disks->devices) {
      std::lock_guard l(shared->mutex);
      users += shared->users;
    }
    return users;
  };
  for (int round = 0; round < 3; ++round) {
    std::size_t leaves = rt->block_on([&]() -> Task<std::size_t> {
      api::ExportBaoRequest req{hash, blobs::ChunkSet::all()};
      auto progress = api::export_bao(*store, std::move(req), 4);
      std::size_t n = 0;
      for (;;) {
        auto next = co_await progress.next();
        if (!next || !*next) break;
        if (std::holds_alternative<api::BaoLeaf>(**next) && ++n == 1) break;
      }
      co_return n;
    }());
    ASSERT_EQ(leaves, 1u);
    // Ends as soon as the dropped export's work does; the limit only bounds a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((file_open() || readers_in_turn() != 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(file_open()) << round;
    EXPECT_EQ(readers_in_turn(), 0u) << round;
  }
  auto got = blob(hash);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == enciphered(plain, cipher));
  EXPECT_TRUE(notes().empty());
}

// Every window an export makes takes a place of the vorle's window budget until its bytes are
// sent: an export whose reader has not taken them keeps its place (none is left for another),
// the place comes back once the export is gone, and an export with a single place free still
// sends the whole blob.
TEST_F(MadeStoreTest, WindowsKeepToTheVorlesPlacesUntilTheirBytesAreSent) {
  auto plain = pattern(3 * 1048576 + 4321, 5);
  auto hash = add("windows", plain);
  const auto whole = enciphered(plain, cipher);
  // Every place but one held by others, one each.
  HeldByOthers give(state.windows);
  ASSERT_EQ(give.holders.size(), kWindowsPerVorle);
  state.windows->give_back(*give.holders.back());
  give.holders.pop_back();

  // The one free place: the export's first window takes it while its reader holds a leaf.
  rt->block_on([&]() -> Task<void> {
    api::ExportBaoRequest req{hash, blobs::ChunkSet::all()};
    auto progress = api::export_bao(*store, std::move(req), 4);
    std::optional<api::EncodedItem> leaf;
    while (!leaf) {
      auto next = co_await progress.next();
      if (!next || !*next) break;
      if (std::holds_alternative<api::BaoLeaf>(**next)) leaf = std::move(**next);
    }
    EXPECT_TRUE(leaf);
    EXPECT_FALSE(state.windows->try_take(*state.windows->share()));
  }());
  // The export and its windows are gone with the reader: the place comes back.
  rt->block_on(state.windows->take(state.windows->share()));

  // Window after window on that one place (or short ones beside it), the blob goes out whole
  // to a reader that lets each leaf go once it has it.
  std::uint64_t matched = rt->block_on([&]() -> Task<std::uint64_t> {
    api::ExportBaoRequest req{hash, blobs::ChunkSet::all()};
    auto progress = api::export_bao(*store, std::move(req), 4);
    std::uint64_t n = 0;
    for (;;) {
      auto next = co_await progress.next();
      if (!next || !*next) break;
      if (auto* leaf = std::get_if<api::BaoLeaf>(&**next)) {
        if (leaf->offset + leaf->data.size() <= whole.size() &&
            std::equal(leaf->data.span().begin(), leaf->data.span().end(), whole.begin() + static_cast<std::ptrdiff_t>(leaf->offset)))
          n += leaf->data.size();
      }
    }
    co_return n;
  }());
  EXPECT_EQ(matched, whole.size());
  EXPECT_TRUE(notes().empty());
}

// An export that finds no place of the vorle's windows waits no longer than a reader may take
// nothing and then ends as that reader's stall, withdrawing nothing; one whose requester goes
// away meanwhile ends with it.
TEST_F(MadeStoreTest, AnExportWaitsForAPlaceNoLongerThanAReaderMayTakeNothing) {
  auto hash = add("waits", pattern(2 * 1048576, 9));
  HeldByOthers give(state.windows);
  auto with_stall = [&](std::chrono::steady_clock::duration stall) {
    auto s = state;
    s.stall_timeout = stall;
    return start_made_store(s);
  };

  auto quick = with_stall(std::chrono::milliseconds(300));
  auto got = rt->block_on([&]() -> Task<std::vector<api::EncodedItem>> {
    auto progress = api::export_bao(quick, api::ExportBaoRequest{hash, blobs::ChunkSet::all()}, 4);
    std::vector<api::EncodedItem> out;
    for (;;) {
      auto next = co_await progress.next();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    co_return out;
  }());
  ASSERT_EQ(got.size(), 1u);
  auto* e = std::get_if<blobs::IoError>(&got[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), blobs::IoKind::TimedOut);
  EXPECT_EQ(e->message(), blobs::provider::stalled_error().message());
  EXPECT_TRUE(notes().empty());

  auto patient = with_stall(std::chrono::hours(1));
  rt->block_on([&]() -> Task<void> {
    auto progress = api::export_bao(patient, api::ExportBaoRequest{hash, blobs::ChunkSet::all()}, 4);
    EXPECT_TRUE(co_await progress.start());
    for (int i = 0; i < 60000 && state.windows->waiting() == 0; ++i) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(state.windows->waiting(), 1u);
  }());
  // The bound only ends a hang.
  for (int i = 0; i < 60000 && state.windows->waiting() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(state.windows->waiting(), 0u);
  EXPECT_EQ(state.windows->free(), 0u);
  rt->block_on(api::shutdown(quick));
  rt->block_on(api::shutdown(patient));
}

TEST_F(MadeStoreTest, AnswersEveryRequestKind) {
  auto hash = add("empty", {});
  Hash other;
  other.bytes.fill(5);
  const std::string refused = "this store only serves blobs";
  rt->block_on([&]() -> Task<void> {
    auto status = co_await api::blob_status(*store, hash);
    EXPECT_EQ(std::get<api::BlobComplete>(*status).size, 37u);
    status = co_await api::blob_status(*store, other);
    EXPECT_TRUE(std::holds_alternative<api::BlobNotFound>(*status));
    auto seen = co_await api::observe(*store, hash).first();
    EXPECT_EQ(seen->size, 37u);
    EXPECT_TRUE(seen->is_complete());
    auto unseen = co_await api::observe(*store, other).first();
    EXPECT_EQ(unseen->size, 0u);
    EXPECT_TRUE(unseen->ranges.is_empty());
    auto temp = co_await api::list_temp_tags(*store);
    EXPECT_TRUE(temp->empty());
    blobs::HashAndFormat value{hash, blobs::BlobFormat::Raw};
    auto tag = co_await api::create_temp_tag(*store, 3, value);
    EXPECT_EQ(tag->value(), value);
    EXPECT_TRUE((co_await api::sync_db(*store)).has_value());
    EXPECT_TRUE((co_await api::clear_protected(*store)).has_value());
    EXPECT_TRUE((co_await api::wait_idle(*store)).has_value());
    std::vector<Hash> hashes{hash};
    auto deleted = co_await api::delete_blobs(*store, hashes, true);
    EXPECT_FALSE(deleted);
    if (!deleted) {
      EXPECT_NE(blobs::display_alternate(deleted.error()).find(refused), std::string::npos);
    }
    api::AddBytesOptions add{blobs::Bytes::copy_from(std::string_view("x")), blobs::BlobFormat::Raw, 0};
    auto import = api::add_bytes(*store, std::move(add));
    auto imported = co_await import.temp_tag();
    EXPECT_FALSE(imported);
    if (!imported) {
      EXPECT_NE(blobs::display_alternate(imported.error()).find(refused), std::string::npos);
    }
    api::ListTagsRequest list_tags;
    auto tags = co_await api::rpc<std::vector<std::expected<blobs::TagEntry, blobs::IoError>>>(
        *store, list_tags);
    EXPECT_TRUE(tags->empty());
    api::SetTagRequest set_tag;
    auto set = co_await api::rpc<std::expected<void, blobs::IoError>>(*store, set_tag);
    EXPECT_EQ(set->error().message(), refused);
    api::CreateTagRequest create_tag;
    auto created = co_await api::rpc<std::expected<blobs::Tag, blobs::IoError>>(*store, create_tag);
    EXPECT_EQ(created->error().message(), refused);
    // A batch gets no answer: its reply channel closes.
    auto batch = co_await api::batch(*store);
    EXPECT_FALSE(batch);
    // After the shutdown a request is not taken.
    EXPECT_TRUE((co_await api::shutdown(*store)).has_value());
    auto late = co_await api::blob_status(*store, hash);
    EXPECT_FALSE(late);
  }());
  store = start_made_store(state);  // for TearDown
}

TEST_F(MadeStoreTest, WithdrawsWhatCannotBeServedAndOnlyThat) {
  auto plain = pattern(100000, 3);
  auto good = add("good", plain);
  auto gone = add("gone", pattern(20000, 4));
  auto bad_outboard = add("bad_outboard", pattern(40000, 5));
  auto rewritten = add("rewritten", pattern(70000, 6));
  mark_ready(serving, key, good);
  // Not served at all: one error item, nothing withdrawn.
  Hash other;
  other.bytes.fill(1);
  auto unserved = items(other);
  ASSERT_EQ(unserved.size(), 1u);
  EXPECT_EQ(std::get<blobs::IoError>(unserved[0]).message(), "this blob is not in the version served");
  EXPECT_TRUE(notes().empty());

  std::filesystem::remove(folder / "gone");
  auto g = items(gone);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(std::get<blobs::IoError>(g[0]).message().rfind("its file cannot be opened: ", 0), 0u);
  {
    std::ofstream grow(outboard_path(outboards, bad_outboard), std::ios::binary | std::ios::app);
    grow.put('x');
  }
  auto b = items(bad_outboard);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::get<blobs::IoError>(b[0]).message(), "the outboard is not of its blob's length");

  // Rewritten in place with the same length and time: items until the first group that
  // differs, then an error; the file is to be read again.
  struct stat before {};
  ASSERT_EQ(::stat((folder / "rewritten").c_str(), &before), 0);
  {
    auto changed = pattern(70000, 6);
    changed[50000] ^= 0xff;
    int fd = ::open((folder / "rewritten").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), 70000);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  auto r = items(rewritten);
  ASSERT_GT(r.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<api::EncodedSize>(r.front()));
  EXPECT_TRUE(std::holds_alternative<blobs::IoError>(r.back()));

  auto withdrawn = notes();
  ASSERT_EQ(withdrawn.size(), 3u);
  EXPECT_EQ(std::get<demand::Withdrawn>(withdrawn[0]), (demand::Withdrawn{gone, false}));
  EXPECT_EQ(std::get<demand::Withdrawn>(withdrawn[1]), (demand::Withdrawn{bad_outboard, false}));
  EXPECT_EQ(std::get<demand::Withdrawn>(withdrawn[2]), (demand::Withdrawn{rewritten, true}));
  // The good file is still served; the others are out of the version.
  EXPECT_EQ(blob(good), enciphered(plain, cipher));
  EXPECT_FALSE(served_lookup(state, gone));
  EXPECT_EQ(served_lookup(state, rewritten).error().message(), "this blob is not in the version served");
}

TEST_F(MadeStoreTest, AnErrorKeepsItsKind) {
  std::filesystem::create_directories(folder / "sub");
  auto hash = add("sub/f", pattern(20000, 2));
  // Its folder became a file: opening it fails with "not a directory".
  std::filesystem::remove(folder / "sub" / "f");
  std::filesystem::remove(folder / "sub");
  write_file(folder / "sub", pattern(10, 1));
  auto got = items(hash);
  ASSERT_EQ(got.size(), 1u);
  const auto& e = std::get<blobs::IoError>(got[0]);
  EXPECT_EQ(e.kind(), blobs::IoKind::NotADirectory);
  EXPECT_EQ(e.message().rfind("its file cannot be opened: ", 0), 0u);
}

TEST_F(MadeStoreTest, AFileChangedSinceItWasMadeReadyIsWithdrawnAsChanged) {
  auto hash = add("touched", pattern(30000, 9));
  // Same size, new time: the reader refuses to seal it.
  struct stat st {};
  ::stat((folder / "touched").c_str(), &st);
  timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "touched").c_str(), times, 0), 0);
  auto got = items(hash);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<blobs::IoError>(got[0]));
  auto n = notes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(std::get<demand::Withdrawn>(n[0]), (demand::Withdrawn{hash, true}));
}

TEST_F(MadeStoreTest, TheProbeHoldsFilesThatNoLongerFit) {
  auto kept = add("kept", pattern(30000, 1));
  auto resized = add("resized", pattern(30000, 2));
  auto missing = add("missing", pattern(30000, 3));
  auto no_outboard = add("no_outboard", pattern(30000, 4));
  write_file(folder / "resized", pattern(30001, 2));
  std::filesystem::remove(folder / "missing");
  std::filesystem::remove(outboard_path(outboards, no_outboard));
  Hash other;
  other.bytes.fill(2);
  EXPECT_TRUE(probe_served_blob(state, kept));
  EXPECT_FALSE(probe_served_blob(state, other));
  EXPECT_FALSE(probe_served_blob(state, resized));
  EXPECT_FALSE(probe_served_blob(state, missing));
  EXPECT_FALSE(probe_served_blob(state, no_outboard));
  EXPECT_FALSE(probe_served_blob(state, resized));  // a second withdrawal does nothing
  auto n = notes();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(std::get<demand::Withdrawn>(n[0]), (demand::Withdrawn{resized, true}));
  EXPECT_EQ(std::get<demand::Withdrawn>(n[1]), (demand::Withdrawn{missing, false}));
  EXPECT_EQ(std::get<demand::Withdrawn>(n[2]), (demand::Withdrawn{no_outboard, false}));
}

TEST_F(MadeStoreTest, BeforeAVersionLookupsSayNoneIsServed) {
  {
    std::lock_guard lock(state.served->mutex);
    state.served->version.reset();
  }
  Hash h;
  EXPECT_EQ(served_lookup(state, h).error().message(), "no version is served yet");
  EXPECT_FALSE(served_blob_size(state, h));
}

TEST(WorkLimitTest, TheSeventeenthWaitsUntilOneEnds) {
  auto rt = *runtime::Runtime::build({.workers = 2, .thread_name = "lim", .blocking_threads = 1});
  WorkLimit limit(kMadeWorkPerVorle);
  for (std::size_t i = 0; i < kMadeWorkPerVorle; ++i) rt->block_on(limit.acquire());
  std::atomic<bool> got{false};
  auto waiting = runtime::spawn_task(rt->executor(), [](WorkLimit& l, std::atomic<bool>& g) -> Task<void> {
    co_await l.acquire();
    g = true;
  }(limit, got));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  limit.release();
  EXPECT_TRUE(rt->block_on(waiting.join()).ok());
  EXPECT_TRUE(got.load());
  // A blocking taker waits the same way.
  std::thread blocked([&] { limit.acquire_blocking(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  limit.release();
  blocked.join();
}

// A slot let go goes to the longest waiting even before it runs, so a crowd taking slots when
// they are free never keeps a waiter waiting; one that stops waiting gives up its turn.
TEST(WorkLimitTest, ASlotLetGoGoesToTheLongestWaitingAndNoTakerComesFirst) {
  auto rt = *runtime::Runtime::build({.workers = 2, .thread_name = "lim", .blocking_threads = 1});
  WorkLimit limit(1);
  rt->block_on(limit.acquire());
  std::mutex m;
  std::vector<int> order;
  auto waiter = [](WorkLimit& l, std::mutex& m, std::vector<int>& order, int i) -> Task<void> {
    co_await l.acquire();
    std::lock_guard g(m);
    order.push_back(i);
  };
  auto got = [&] {
    std::lock_guard g(m);
    return order;
  };
  std::vector<runtime::TaskHandle> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(runtime::spawn_task(rt->executor(), waiter(limit, m, order, i)));
    while (limit.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  limit.release();
  EXPECT_FALSE(limit.try_acquire()) << "the slot was the first waiter's";
  EXPECT_TRUE(rt->block_on(waiting[0].join()).ok());
  EXPECT_EQ(got(), std::vector<int>{0});
  waiting[2].abort();
  (void)rt->block_on(waiting[2].join());
  EXPECT_EQ(limit.waiting(), 1u);
  limit.release();
  EXPECT_TRUE(rt->block_on(waiting[1].join()).ok());
  EXPECT_EQ(got(), (std::vector<int>{0, 1}));
  // The last one let go is free again, for a taker as for a blocking thread.
  limit.release();
  EXPECT_TRUE(limit.try_acquire());
  std::thread blocked([&] { limit.acquire_blocking(); });
  while (limit.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(limit.try_acquire());
  limit.release();
  blocked.join();
  EXPECT_EQ(limit.waiting(), 0u);
}

// The kept places go only to exports that hold none, and a place let go goes to the first waiter
// the rule lets take it.
TEST(WindowBudgetTest, KeptPlacesGoOnlyToExportsThatHoldNone) {
  auto rt = *runtime::Runtime::build({.workers = 2, .thread_name = "win", .blocking_threads = 1});
  WindowBudget budget(4, 2);
  auto a = budget.share(), b = budget.share(), c = budget.share(), d = budget.share();
  EXPECT_TRUE(budget.try_take(*a));
  EXPECT_TRUE(budget.try_take(*a));
  EXPECT_TRUE(budget.try_take(*b));
  EXPECT_FALSE(budget.try_take(*b)) << "the last places are kept for exports that hold none";
  EXPECT_TRUE(budget.try_take(*c));
  EXPECT_EQ(budget.free(), 0u);
  std::atomic<int> given{0};
  auto taker = [](WindowBudget& w, std::shared_ptr<WindowBudget::Share> s, std::atomic<int>& given, int i) -> Task<void> {
    (co_await w.take(std::move(s))).keep();
    given = i;
  };
  auto for_b = runtime::spawn_task(rt->executor(), taker(budget, b, given, 1));
  while (budget.waiting() < 1) std::this_thread::yield();
  auto for_d = runtime::spawn_task(rt->executor(), taker(budget, d, given, 2));
  while (budget.waiting() < 2) std::this_thread::yield();
  // One place free: not b's, which holds one already, but d's, which waited after it.
  budget.give_back(*a);
  EXPECT_TRUE(rt->block_on(for_d.join()).ok());
  EXPECT_EQ(given.load(), 2);
  EXPECT_EQ(budget.waiting(), 1u);
  budget.give_back(*a);
  budget.give_back(*c);
  EXPECT_EQ(budget.waiting(), 1u) << "two free are the kept ones";
  budget.give_back(*d);
  EXPECT_TRUE(rt->block_on(for_b.join()).ok());
  EXPECT_EQ(given.load(), 1);
  budget.give_back(*b);
  budget.give_back(*b);
  EXPECT_EQ(budget.free(), 4u);
}

// A place let go goes to the export whose holder holds fewest places, then to the longest
// waiting: a crowd's address with many exports waiting, the oldest first, does not keep a reader
// of another address from its part.
TEST(WindowBudgetTest, APlaceLetGoGoesToTheHolderHoldingFewest) {
  auto rt = *runtime::Runtime::build({.workers = 2, .thread_name = "win", .blocking_threads = 1});
  WindowBudget budget(4, 0);
  constexpr std::uint64_t kCrowd = 1, kReader = 2;
  auto c1 = budget.share(kCrowd), c2 = budget.share(kCrowd), c3 = budget.share(kCrowd);
  auto c4 = budget.share(kCrowd), c5 = budget.share(kCrowd);
  auto r1 = budget.share(kReader), r2 = budget.share(kReader);
  for (auto* s : {&c1, &c2, &c3, &r1}) ASSERT_TRUE(budget.try_take(**s));
  std::mutex mutex;
  std::vector<int> order;
  auto taker = [](WindowBudget& w, std::shared_ptr<WindowBudget::Share> s, std::mutex& m, std::vector<int>& order,
                  int i) -> Task<void> {
    (co_await w.take(std::move(s))).keep();
    std::lock_guard lock(m);
    order.push_back(i);
  };
  auto got = [&] {
    std::lock_guard lock(mutex);
    return order;
  };
  std::vector<runtime::TaskHandle> waiting;
  int i = 0;
  for (auto* s : {&c4, &r2, &c5}) {
    waiting.push_back(runtime::spawn_task(rt->executor(), taker(budget, *s, mutex, order, ++i)));
    while (budget.waiting() < static_cast<std::size_t>(i)) std::this_thread::yield();
  }
  budget.give_back(*c1);  // the crowd holds 2, the reader 1: the reader's, though it came later
  while (got().size() < 1) std::this_thread::yield();
  EXPECT_EQ(got(), (std::vector<int>{2}));
  budget.give_back(*c2);  // the crowd holds 1, the reader 2: the crowd's oldest
  while (got().size() < 2) std::this_thread::yield();
  EXPECT_EQ(got(), (std::vector<int>{2, 1}));
  budget.give_back(*r1);
  for (auto& w : waiting) EXPECT_TRUE(rt->block_on(w.join()).ok());
  EXPECT_EQ(got(), (std::vector<int>{2, 1, 3}));
  for (auto* s : {&c3, &c4, &c5, &r2}) budget.give_back(**s);
  EXPECT_EQ(budget.free(), 4u);
}

// A window buffer freed gives its place back and is kept for a later window, with its bytes, so
// a reused one needs no fresh pages or zeroing; no more than kSpareBuffers are kept.
TEST(WindowBudgetTest, FreedBuffersGiveTheirPlaceBackAndAFewAreKept) {
  WindowBudget budget(kSpareBuffers + 2, 0);
  auto share = budget.share();
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> out;
  std::vector<const std::vector<std::uint8_t>*> given;
  for (std::size_t i = 0; i < kSpareBuffers + 2; ++i) {
    ASSERT_TRUE(budget.try_take(*share));
    out.push_back(budget.spare_buffer());
    out.back()->assign(1000, static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(budget.free(), 0u);
  for (auto& b : out) {
    given.push_back(b.get());
    budget.give_back(*share, std::move(b));
  }
  EXPECT_EQ(budget.free(), kSpareBuffers + 2) << "every place is back";
  std::size_t kept = 0;
  for (std::size_t i = 0; i < kSpareBuffers + 2; ++i) {
    auto b = budget.spare_buffer();
    if (b->empty()) continue;  // a new one: the kept ones are used up
    ++kept;
    EXPECT_NE(std::find(given.begin(), given.end(), b.get()), given.end());
    EXPECT_EQ(b->size(), 1000u) << "a kept buffer keeps its bytes";
  }
  EXPECT_EQ(kept, kSpareBuffers);
}

TEST(MadeDisks, OneSharedTurnPerDiskAndStoppingLetsThemGo) {
  testing::TempDir dir;
  auto disks = new_made_disk_state(disk::new_disk_turns(disk::system_turn_clock()));
  auto cipher = make_none_cipher();
  EXPECT_FALSE(made_disks_giving_way(*disks));
  for (const char* name : {"a", "b"}) {
    write_file(dir.path() / name, pattern(10, 1));
    Hash ph{blake3::hash(std::span<const std::uint8_t>(pattern(10, 1)))};
    int fd = ::open((dir.path() / name).c_str(), O_RDONLY);
    auto st = ready_state_of_fd(fd);
    ::close(fd);
    auto blob = open_blob_file(dir.path() / name, cipher, ph, *st);
    ASSERT_TRUE(blob);
    ASSERT_TRUE(attach_disk_turns(*disks, **blob));
  }
  EXPECT_EQ(disks->devices.size(), 1u);  // both files lie on one disk
  stop_made_disk_state(*disks);
  EXPECT_TRUE(disks->devices.empty());
  EXPECT_TRUE(disks->stopped->load());
}

}  // namespace
}  // namespace brennoak::core::transport
