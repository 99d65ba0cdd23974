/*
 * Checks that blobs made on demand match, byte for byte, what encipher_bytes makes from the same
 * plaintext, and that they cost no more disk turns and seals than expected. The fixture writes a
 * file, records its state, opens a blob over it and attaches a new counting hook, so a test can
 * compare bytes, turns and seals together. Refusal tests change the file, swap it for a link or
 * raise the abandon flag, then look for the matching error. The rest cover Spread on a blocked
 * pool and the process-wide runtime.
 */
#include "core/blob/made/made.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <fstream>
#include <random>
#include <thread>

#include "core/blob/stream/stream.h"
#include "platform/runtime/channel.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::made_test {
namespace {

namespace fs = std::filesystem;

CipherKey key_of(std::uint8_t fill) {
  CipherKey k;
  k.fill(fill);
  return k;
}

// The i >> 16 term tells chunks apart: 65536 * 7 is a multiple of 256, so without it byte 65536
// would equal byte 0 and a chunk read from the wrong file offset could still match. With seed 0,
// byte 0 is 0 and byte 65536 is 1.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 16));
  return v;
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ReadyFileState state_of(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  auto s = ready_state_of_fd(fd);
  ::close(fd);
  return *s;
}

struct CountingHook final : disk::DiskTurnHook {
  // Adds one entry per disk turn and reads at once on the calling thread, so firsts.size() is the
  // number of turns taken.
  std::expected<std::size_t, IoError> read_in_turn(bool first, const Read& read) override {
    firsts.push_back(first);
    return read();
  }
  std::vector<bool> firsts;
};

class MadeBlobTest : public ::testing::Test {
 protected:
  // Each call overwrites the same path and installs a new hook, so turn counts start from zero,
  // and a blob from an earlier call may no longer match its recorded state.
  std::shared_ptr<MadeBlob> open(std::span<const std::uint8_t> plain) {
    path_ = tmp_.path() / "file";
    write_file(path_, plain);
    auto blob = open_blob_file(path_, cipher_, blobs::Hash{blake3::hash(plain)}, state_of(path_));
    EXPECT_TRUE(blob);
    hook_ = std::make_shared<CountingHook>();
    (*blob)->set_turn_hook(hook_);
    return *blob;
  }
  testing::TempDir tmp_;
  fs::path path_;
  std::shared_ptr<const Cipher> cipher_ = make_xchacha_cipher(key_of(1), key_of(2));
  std::shared_ptr<CountingHook> hook_;
};

TEST_F(MadeBlobTest, AnyRangeGivesTheBytesOfTheWholeBlob) {
  std::mt19937_64 rng(42);
  // 65536 fills one chunk exactly with no empty chunk after it, 65537 adds a second chunk of one
  // byte, and 200000 makes four: 21 + 200000 + 4 * 16 = 200085 blob bytes.
  for (std::size_t size : {0ul, 1ul, 65536ul, 65537ul, 200000ul}) {
    auto plain = pattern(size);
    auto want = *encipher_bytes(plain, cipher_);
    auto blob = open(plain);
    ASSERT_EQ(blob->blob_size(), want.size());
    std::vector<std::uint8_t> whole(want.size());
    ASSERT_TRUE(read_made_blob(*blob, 0, whole));
    EXPECT_EQ(whole, want) << size;
    for (int k = 0; k < 40; ++k) {
      std::uint64_t off = rng() % want.size();
      std::uint64_t len = rng() % (want.size() - off + 1);
      std::vector<std::uint8_t> got(len);
      ASSERT_TRUE(read_made_blob(*blob, off, got));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<std::ptrdiff_t>(off)))
          << size << " at " << off << " for " << len;
    }
  }
}

TEST_F(MadeBlobTest, ARangeAcrossTwoChunksEqualsTwoSeparateReads) {
  auto plain = pattern(70000);
  auto blob = open(plain);
  // Where chunk 1 begins: 21 header bytes, then chunk 0's 65536 bytes and its 16-byte tag, so
  // 65573. The 20 bytes read from 65563 are the end of chunk 0's tag and the start of chunk 1.
  const std::uint64_t boundary = 21 + 65536 + 16;
  std::vector<std::uint8_t> across(20), left(10), right(10);
  ASSERT_TRUE(read_made_blob(*blob, boundary - 10, across));
  ASSERT_TRUE(read_made_blob(*blob, boundary - 10, left));
  ASSERT_TRUE(read_made_blob(*blob, boundary, right));
  left.insert(left.end(), right.begin(), right.end());
  EXPECT_EQ(across, left);
}

TEST_F(MadeBlobTest, HeaderBytesNeedNoReadAndTheEndIsExact) {
  auto blob = open(pattern(1000));
  std::uint8_t one = 0;
  ASSERT_TRUE(read_made_blob(*blob, 0, std::span(&one, 1)));
  EXPECT_EQ(one, 1);
  EXPECT_TRUE(hook_->firsts.empty());
  // The blob is 21 + 1000 + 16 = 1037 bytes, so this reads 1032 to 1036, all inside the tag; a tag
  // depends on the whole chunk, so the file has to be read for it.
  std::vector<std::uint8_t> tail(5);
  EXPECT_TRUE(read_made_blob(*blob, blob->blob_size() - 5, tail));
  auto past = read_made_blob(*blob, blob->blob_size() - 4, tail);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(past.error().message(), "past the end of the blob");
  // An offset this large would wrap if the length were added to it (UINT64_MAX + 5 is 4), so a
  // bounds check by plain addition would let it through.
  EXPECT_FALSE(read_made_blob(*blob, UINT64_MAX, tail));
  EXPECT_TRUE(read_made_blob(*blob, blob->blob_size(), {}));
  // One turn for the whole test: the refused reads and the empty read at the end took none.
  EXPECT_EQ(hook_->firsts, (std::vector<bool>{true}));
}

TEST_F(MadeBlobTest, AnEmptyFileIs37BytesAndIsNotRead) {
  auto blob = open({});
  EXPECT_EQ(blob->blob_size(), 37u);
  std::vector<std::uint8_t> all(37);
  ASSERT_TRUE(read_made_blob(*blob, 0, all));
  EXPECT_EQ(all, *encipher_bytes({}, cipher_));
  EXPECT_TRUE(hook_->firsts.empty());
}

TEST_F(MadeBlobTest, SequentialReadsSealEachChunkOnce) {
  // Six chunks, the last of 3 bytes, in a blob of 327800 bytes read by 21 calls. A full chunk
  // spans several pieces, so six seals show that the later pieces came from the cached chunk.
  auto blob = open(pattern(5 * 65536 + 3));
  std::vector<std::uint8_t> piece(16384);
  for (std::uint64_t off = 0; off < blob->blob_size(); off += piece.size()) {
    std::span<std::uint8_t> s(piece.data(), std::min<std::uint64_t>(piece.size(), blob->blob_size() - off));
    ASSERT_TRUE(read_made_blob(*blob, off, s));
  }
  EXPECT_EQ(blob->seals(), 6u);
  EXPECT_EQ(hook_->firsts.size(), 6u);
  EXPECT_TRUE(hook_->firsts.front());
  EXPECT_FALSE(hook_->firsts.back());
}

TEST_F(MadeBlobTest, AFileChangedSinceItWasMadeReadyIsNeverSealed) {
  auto plain = pattern(3 * 65536);
  auto blob = open(plain);
  std::vector<std::uint8_t> first(100);
  ASSERT_TRUE(read_made_blob(*blob, 0, first));  // chunk 0 sealed and cached
  // Same size, new bytes, a new time: sealing it would reuse chunk 1's nonce for other bytes.
  auto changed = pattern(3 * 65536, 9);
  {
    // Opening with in and out does not truncate, so inode and size stay as recorded and the mtime
    // alone gives the change away.
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  }
  // UTIME_OMIT leaves the access time as it is; the fixed mtime of 12345 s and 678 ns differs from
  // the recorded one however coarse the file system's clock is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  std::vector<std::uint8_t> second(100);
  auto r = read_made_blob(*blob, 21 + 65552, second);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_file_changed(r.error())) << r.error().message();
  EXPECT_EQ(blob->seals(), 1u);
  // Opening it again against the old state is refused too.
  auto again = open_blob_file(path_, cipher_, blobs::Hash{blake3::hash(plain)}, ReadyFileState{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_file_changed(again.error()));
}

TEST_F(MadeBlobTest, AFileSwappedForASymbolicLinkIsNotOpened) {
  auto plain = pattern(10);
  path_ = tmp_.path() / "file";
  write_file(path_, plain);
  // Taken while the path is still a regular file. `other` holds the same bytes, so equal content
  // does not make the link acceptable.
  auto state = state_of(path_);
  write_file(tmp_.path() / "other", plain);
  fs::remove(path_);
  fs::create_symlink(tmp_.path() / "other", path_);
  auto blob = open_blob_file(path_, cipher_, blobs::Hash{blake3::hash(plain)}, state);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().os_error(), ELOOP);
}

// Long reads seal straight into the caller's buffer on several threads; whatever the range,
// the bytes are those of the whole blob, and ranges in a row seal each chunk once.
TEST_F(MadeBlobTest, LongReadsGiveTheBlobsBytesAndRangesInARowSealEachChunkOnce) {
  runtime::BlockingPool pool(3, "spread");
  const Spread spread(pool, 3);
  auto plain = pattern(7 * 65536 + 12345);
  auto want = *encipher_bytes(plain, cipher_);
  const std::uint64_t k = 65552;
  // `reads` counts disk turns and not chunks: the whole blob, 8 chunks in 471246 bytes, still
  // takes one. The case at 21 + 3k + 7 covers the rest of chunk 3, all of chunk 4 and the first 7
  // bytes of chunk 5.
  struct Case {
    std::uint64_t offset, length;
    std::uint64_t reads;  // turns taken
  } cases[] = {
      {0, want.size(), 1},        // whole
      {0, 21, 0},                 // the header alone reads nothing
      {21, k, 1},                 // exactly chunk 0
      {30, 100, 1},               // inside one chunk
      {21 + k - 5, 10, 1},        // across a chunk boundary
      {21 + 3 * k + 7, 2 * k, 1}, // cut at both ends
      {want.size() - 17, 17, 1},  // the end, part of the last tag
  };
  for (const auto& c : cases) {
    auto blob = open(plain);
    std::vector<std::uint8_t> got(c.length);
    ASSERT_TRUE(read_made_range(*blob, c.offset, got, spread)) << c.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<std::ptrdiff_t>(c.offset)))
        << c.offset << " for " << c.length;
    EXPECT_EQ(hook_->firsts.size(), c.reads) << c.offset;
  }
  // As an export reads: windows of whole groups one after another.
  auto blob = open(plain);
  std::vector<std::uint8_t> all;
  // No window after the first starts on a chunk boundary: the first one takes the header, chunk 0
  // and 16347 bytes of chunk 1, and the second begins inside chunk 1.
  for (std::uint64_t off = 0; off < want.size(); off += 5 * 16384) {
    std::vector<std::uint8_t> piece(std::min<std::uint64_t>(5 * 16384, want.size() - off));
    ASSERT_TRUE(read_made_range(*blob, off, piece, spread));
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(all, want);
  // Eight seals for eight chunks although the windows cut chunks in two: the next window takes the
  // cut chunk from the cache.
  EXPECT_EQ(blob->seals(), 8u);
  EXPECT_TRUE(hook_->firsts.front());
  EXPECT_EQ(std::count(hook_->firsts.begin(), hook_->firsts.end(), true), 1);
  // Short reads after them agree with them.
  std::vector<std::uint8_t> tail(40);
  ASSERT_TRUE(read_made_blob(*blob, want.size() - 40, tail));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), want.end() - 40));
  // The empty file: header and tag, nothing read.
  auto empty = open({});
  std::vector<std::uint8_t> e(37);
  ASSERT_TRUE(read_made_range(*empty, 0, e, spread));
  EXPECT_EQ(e, *encipher_bytes({}, cipher_));
  EXPECT_TRUE(hook_->firsts.empty());
  EXPECT_FALSE(read_made_range(*empty, 1, e, spread));
}

TEST_F(MadeBlobTest, ALongReadOfAChangedFileSealsNothing) {
  runtime::BlockingPool pool(3, "spread");
  const Spread spread(pool, 3);
  auto plain = pattern(6 * 65536);
  auto blob = open(plain);
  // These 196656 bytes stop 21 short of chunk 2's end, because the header takes the first 21. The
  // second read therefore starts in the cached chunk 2 and needs the file for chunks 3 to 5.
  std::vector<std::uint8_t> first(3 * 65552);
  ASSERT_TRUE(read_made_range(*blob, 0, first, spread));
  const auto sealed = blob->seals();
  auto changed = pattern(6 * 65536, 5);
  {
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  std::vector<std::uint8_t> rest(blob->blob_size() - first.size());
  auto r = read_made_range(*blob, first.size(), rest, spread);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_file_changed(r.error())) << r.error().message();
  EXPECT_EQ(blob->seals(), sealed);
}

// A long read given up (an export that no longer wants the window it was making ahead) takes
// no disk turn when given up before, reads nothing when given up while it waited for the turn,
// seals nothing either way, and leaves the blob as good for the next read.
TEST_F(MadeBlobTest, AnAbandonedLongReadReadsAndSealsNothing) {
  // Can set the flag inside the turn but before read(), as if the range were given up while
  // waiting, and keeps the read's own answer so the test can see how it failed.
  struct GivingUpHook final : disk::DiskTurnHook {
    std::expected<std::size_t, IoError> read_in_turn(bool, const Read& read) override {
      ++turns;
      if (give_up_in_turn) give_up_in_turn->store(true);
      got = read();
      return got;
    }
    int turns = 0;
    std::atomic<bool>* give_up_in_turn = nullptr;
    std::expected<std::size_t, IoError> got = 0;
  };
  runtime::BlockingPool pool(3, "spread");
  const Spread spread(pool, 3);
  auto plain = pattern(5 * 65536 + 321);
  for (bool in_turn : {false, true}) {
    auto blob = open(plain);
    auto hook = std::make_shared<GivingUpHook>();
    blob->set_turn_hook(hook);
    std::atomic<bool> abandoned{!in_turn};
    if (in_turn) hook->give_up_in_turn = &abandoned;
    std::vector<std::uint8_t> got(blob->blob_size() - 100);
    auto r = read_made_range(*blob, 50, got, spread, &abandoned);
    ASSERT_FALSE(r) << in_turn;
    EXPECT_TRUE(is_abandoned(r.error())) << r.error().message();
    EXPECT_EQ(hook->turns, in_turn ? 1 : 0);
    if (in_turn) {
      ASSERT_FALSE(hook->got);  // the turn is left with nothing read
      EXPECT_TRUE(is_abandoned(hook->got.error()));
    }
    EXPECT_EQ(blob->seals(), 0u) << in_turn;
    std::vector<std::uint8_t> want(got.size());
    // No flag is passed this time, so the value still set in `abandoned` no longer matters.
    ASSERT_TRUE(read_made_range(*blob, 50, got, spread));
    ASSERT_TRUE(read_made_blob(*blob, 50, want));
    EXPECT_TRUE(got == want) << in_turn;
  }
}

namespace {
struct Blocker final : runtime::detail::BlockingJob {
  explicit Blocker(std::shared_future<void> f) : release(std::move(f)) {}
  void run() override { release.wait(); }
  void drop() override {}
  std::shared_future<void> release;
};
}  // namespace

// The caller takes every task nobody started: a pool whose threads are all busy only makes
// it slower, and helpers that start late find nothing left.
TEST(SpreadTest, EveryTaskRunsOnceEvenWhenThePoolIsBusy) {
  runtime::BlockingPool pool(2, "spread");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.post(std::make_unique<Blocker>(released));
  pool.post(std::make_unique<Blocker>(released));
  const Spread spread(pool, 3);
  std::vector<std::atomic<int>> ran(64);
  // Both pool threads are blocked until after this returns, so run would hang here if it waited
  // for helpers that have not started. The task passed in is a temporary that ends with this
  // statement, so a helper starting later must not call it.
  spread.run(ran.size(), [&](std::size_t i) { ran[i].fetch_add(1); });
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);
  release.set_value();
  std::vector<std::atomic<int>> more(1000);
  for (int round = 0; round < 20; ++round) spread.run(more.size(), [&](std::size_t i) { more[i].fetch_add(1); });
  for (auto& r : more) EXPECT_EQ(r.load(), 20);
  Spread inline_only;
  int count = 0;
  inline_only.run(5, [&](std::size_t) { ++count; });
  EXPECT_EQ(count, 5);
}

TEST(MadeBlobsRuntime, BuiltOnceForEveryCaller) {
  runtime::Runtime* seen[2] = {};
  std::thread a([&] { seen[0] = &made_blobs_runtime(); });
  std::thread b([&] { seen[1] = &made_blobs_runtime(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->worker_count(), 4u);
}

// Blocking work of made blobs runs on at most 4 threads, however much is posted at once; idle
// ones are kept 300 s.
TEST(MadeBlobsRuntime, AtMostFourBlockingThreadsKeptFiveMinutes) {
  EXPECT_EQ(made_blobs_runtime_options().blocking_keep_alive, std::chrono::seconds(300));
  auto& pool = made_blobs_runtime().blocking_pool();
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  struct Open {
    std::promise<void>& p;
    // On the normal path the value has been set already, so set_value throws here and the error is
    // swallowed; let out of a destructor it would end the process.
    ~Open() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } open{release};
  constexpr int kJobs = 12;
  std::vector<runtime::OneshotReceiver<std::expected<void, runtime::BlockingError>>> answers;
  for (int i = 0; i < kJobs; ++i) {
    answers.push_back(runtime::start_blocking(pool, [&running, &most, &done, gate] {
      const int now = ++running;
      int seen = most.load();
      // Raises `most` to `now` unless it is already as high; a failed exchange reloads `seen`, so
      // the loop also ends once another job has stored an equal or larger count.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      // Lowered before the job ends, so the next job on this thread cannot push the count past the
      // number of threads.
      --running;
      ++done;
    }));
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(running.load(), 4);
  EXPECT_LE(pool.thread_count(), 4u);
  release.set_value();
  // The jobs refer to the counters on this stack, so all 12 are waited for, up to 30 s; `done` is
  // raised last, after a job's other uses of them.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.load() < kJobs && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_EQ(most.load(), 4);
}

}  // namespace
}  // namespace brennoak::core::made_test
