/*
 * Drives the metadata actor through its client or its raw channel and checks the replies against
 * the rows a separate probe process reads from the database file. That process sees committed rows
 * only, so a dump also tells whether a write batch is still open. Where several commands must meet
 * in one batch, they are put on the channel before the actor's thread starts. Damaged databases
 * are made in three steps: stop the actor, change rows directly through LMDB, start it again. The
 * stop is needed, since LMDB does not allow one file to be open twice in a process.
 */
#include "blobs/store/fs/meta/meta.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::fs::meta {
namespace {

using namespace std::chrono_literals;

// Gives at most 256 distinct hashes, one for each value of `b`; a case that needs more fills the
// bytes itself.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Records a size only and makes no file; a case that looks at files creates them with touch().
EntryState owned(std::uint64_t size) {
  return EntryState::complete(DataLocation::owned(size), OutboardLocation::owned());
}
// Without an outboard the state says that none is needed, which is not the same as an inline
// outboard of zero bytes.
EntryState inline_state(Bytes data, std::optional<Bytes> outboard = std::nullopt) {
  return EntryState::complete(DataLocation::inline_bytes(std::move(data)),
                              outboard ? OutboardLocation::inline_bytes(std::move(*outboard))
                                       : OutboardLocation::not_needed());
}

// Writes or removes rows of a closed database directly, as a damaged file would hold them.
void poke(const std::filesystem::path& db, const std::string& table, Slice key,
          std::optional<std::vector<std::uint8_t>> value) {
  // The caller must have stopped the actor. The ASSERTs return from this function only, so the
  // test body goes on after a failure here, with the test marked as failed.
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // Must come before mdb_env_open; without it LMDB refuses to open named tables.
  mdb_env_set_maxdbs(env, 8);
  // MDB_NOSUBDIR makes the path name the database file itself instead of a folder holding it.
  ASSERT_EQ(mdb_env_open(env, db.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  // Opened without MDB_CREATE, so a misspelt table name fails here instead of adding a table
  // nobody reads.
  ASSERT_EQ(mdb_dbi_open(txn, table.c_str(), 0, &dbi), 0);
  // MDB_val has no const form; LMDB does not write through the key it is given.
  MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
  if (value) {
    MDB_val v{value->size(), value->data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  } else {
    // Fails with MDB_NOTFOUND when the row is absent, so this also checks that the row to be
    // damaged was really there.
    ASSERT_EQ(mdb_del(txn, dbi, &k, nullptr), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// A status as a short text, so that tables of cases can compare it.
std::string shown(const std::expected<BlobStatusAnswer, IoError>& s) {
  // The error has to be tested first, as the lines below dereference the status.
  if (!s) return "error: " + s.error().message();
  if (std::holds_alternative<api::BlobNotFound>(*s)) return "NotFound";
  // The size of a partial blob may be unknown: 5000 gives "Partial(5000)", no size gives
  // "Partial(None)".
  if (const auto* p = std::get_if<api::BlobPartial>(&*s)) {
    return p->size ? "Partial(" + std::to_string(*p->size) + ")" : "Partial(None)";
  }
  return "Complete(" + std::to_string(std::get<api::BlobComplete>(*s).size) + ")";
}

// One temporary folder, runtime and delete set for each test, and at most one running store, which
// a test may stop and start again on the same file to see what was kept.
class MetaTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so the tests use rt_ without checking
  // it.
  void SetUp() override {
    auto rt =
        runtime::Runtime::build({.workers = 2, .thread_name = "meta-test", .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    // touch() writes into this folder and does not create it.
    std::filesystem::create_directories(data_dir());
    // Made once and handed to every actor the test starts, so it outlives a stop() and start().
    deletes_ = DeleteSet::create(StorePaths{data_dir(), dir_.path() / "temp"});
  }
  void TearDown() override {
    // Destroying the store closes the actor and waits for its thread, within the ten seconds of
    // its destructor, before the logging it uses is reset.
    store_.reset();
    log::reset_for_tests();
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path db() const { return dir_.path() / "blobs.db"; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  // Call stop() first when a store is running: the new actor opens the file before emplace()
  // destroys the old store.
  void start(TxnLimits limits = {}, MetaSettings settings = {}) {
    auto s = start_meta_store(db(), deletes_, limits, std::move(settings));
    ASSERT_TRUE(s) << s.error().chain();
    store_.emplace(std::move(*s));
  }
  // Commands still queued are served before the actor ends, so a test may stop right after
  // queueing and find the rows in the file. Does nothing when no store is running.
  void stop() {
    if (store_) {
      EXPECT_TRUE(store_->actor.close(10s));
    }
    store_.reset();
  }
  // Needs a running store; the reference ends with stop() or the next start().
  MetaClient& client() { return store_->client; }

  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks until the coroutine is done and has no time limit of its own, which is why ask() puts
    // a timeout around its receive.
    return rt_->block_on(std::move(task));
  }

  // Sends a command made with a fresh reply channel and waits (bounded) for its reply.
  template <class R, class Make>
  std::expected<R, runtime::OneshotClosed> ask(Make make) {
    // `make` gets the sender and must move it into the command: if the actor then drops the
    // command unanswered, the sender goes with it and the receive ends instead of hanging.
    auto [tx, rx] = runtime::oneshot<R>();
    MetaCommand command = make(std::move(tx));
    EXPECT_TRUE(run(client().send(std::move(command))));
    // Two outcomes reach the caller as OneshotClosed: a reply sender dropped unanswered, and
    // twenty seconds without a reply. Only the second also fails the test.
    auto got = run(runtime::timeout(20s, rx.recv()));
    EXPECT_TRUE(got) << "no reply in time";
    if (!got) return std::unexpected(runtime::OneshotClosed{});
    return std::move(*got);
  }
  // Queues a command without waiting (room for 100).
  void queue(MetaCommand c) { ASSERT_TRUE(client().try_send(std::move(c))); }

  std::expected<BlobStatusAnswer, IoError> status(const Hash& h) {
    // The leading * takes off the channel's layer, so this helper and those like it below are for
    // an actor that answers. The inner expected is left for the caller to judge.
    return *ask<std::expected<BlobStatusAnswer, IoError>>([&](auto tx) {
      return BlobStatus{h, std::move(tx)};
    });
  }
  // The range takes `from` in and leaves `to` out: over the tags a, b, c, d, from "b" to "d" lists
  // b and c. An absent bound leaves that side open.
  std::vector<std::expected<TagEntry, IoError>> tags(std::optional<Tag> from = {},
                                                     std::optional<Tag> to = {}, bool raw = true,
                                                     bool hash_seq = true) {
    return *ask<std::vector<std::expected<TagEntry, IoError>>>([&](auto tx) {
      return ListTags{from, to, raw, hash_seq, std::move(tx)};
    });
  }
  // For listings expected to be whole: a damaged item fails the test and is left out of the
  // result.
  std::vector<std::string> tag_names(std::optional<Tag> from = {}, std::optional<Tag> to = {}) {
    std::vector<std::string> out;
    for (const auto& t : tags(from, to)) {
      EXPECT_TRUE(t);
      if (t) {
        out.emplace_back(t->name.view());
      }
    }
    return out;
  }
  IoResult set_tag(const std::string& name, HashAndFormat v) {
    return *ask<IoResult>([&](auto tx) { return SetTag{Tag(name), v, std::move(tx)}; });
  }
  IoResult sync() {
    return *ask<IoResult>([](auto tx) { return SyncDb{std::move(tx)}; });
  }
  // Without `force`, protected hashes are skipped and the call still succeeds, so success alone
  // does not say that a row is gone.
  IoResult remove(std::vector<Hash> hashes, bool force) {
    return *ask<IoResult>([&](auto tx) { return BlobDelete{hashes, force, std::move(tx)}; });
  }
  // Unlike client().update() this keeps the actor's own MetaResult and the channel's layer, so a
  // caller checks `r && *r`.
  std::expected<MetaResult, runtime::OneshotClosed> update(const Hash& h, EntryState s) {
    return ask<MetaResult>([&](auto tx) { return Update{h, std::move(s), std::move(tx)}; });
  }

  // What another process sees in the file: committed rows only.
  std::string dump() {
    // Each row is a line of table name, key in hex and value in hex, parted by single spaces.
    auto r = testing::run_command(
        {testing::bin_path("brennoak-probe").string(), "fsstore", "dump", root().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The start of a dump line up to its value. Searching for it alone asks whether the row exists;
  // with the value's hex and a line break added, the whole row is compared.
  std::string row(const std::string& table, const Hash& h) {
    return table + " " + h.to_hex() + " ";
  }

  void touch(const Hash& h, BlobFileKind kind) {
    // The temporary stream closes at the end of the statement, so the file is on disk when this
    // returns.
    std::ofstream(blob_file_path(data_dir(), h, kind)) << "x";
  }
  bool exists(const Hash& h, BlobFileKind kind) {
    return std::filesystem::exists(blob_file_path(data_dir(), h, kind));
  }

  // Members are destroyed in reverse order: the store goes first, then the delete set and the
  // runtime it worked with, and the folder object last.
  testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<DeleteSet> deletes_;
  std::optional<MetaStore> store_;
};

// Each state is read back in two ways: get() must return it unchanged, inline bytes included,
// while the status shows only the kind and the size.
TEST_F(MetaTest, SetThenGetAndStatusOfEveryKindOfEntry) {
  start();
  std::vector<std::uint8_t> outboard(64, 9);
  struct Case {
    Hash hash;
    EntryState state;
    std::string status;
  } cases[] = {
      {hash_of(1), EntryState::partial(std::nullopt), "Partial(None)"},
      {hash_of(2), EntryState::partial(5000), "Partial(5000)"},
      {hash_of(3), owned(100000), "Complete(100000)"},
      {hash_of(4), inline_state(Bytes(3, 7), outboard), "Complete(3)"},
      {hash_of(5), inline_state(Bytes{}), "Complete(0)"},
      {hash_of(6),
       EntryState::complete(DataLocation::external({"/a/b", "/c"}, 77), OutboardLocation::owned()),
       "Complete(77)"},
  };
  // All entries are written before the first is read, so an entry that disturbed another one's row
  // would show.
  for (const auto& c : cases) {
    auto r = run(client().set(c.hash, c.state));
    ASSERT_TRUE(r) << r.error().message();
  }
  for (const auto& c : cases) {
    auto got = run(client().get(c.hash));
    ASSERT_TRUE(got) << got.error().message();
    // Three layers are checked in turn: the lookup worked, it found an entry, and the entry is the
    // one written.
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, c.state) << entry_state_display(**got);
    EXPECT_EQ(shown(status(c.hash)), c.status);
  }
  // An unknown hash is a successful lookup that holds nothing, not an error.
  auto missing = run(client().get(hash_of(99)));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // This question goes over the channel, while the client can answer the get() above by itself, as
  // nothing was recorded under that hash.
  EXPECT_EQ(shown(status(hash_of(99))), "NotFound");
  // Zero inline bytes are a row with an empty value.
  EXPECT_NE(dump().find(row("inline-data-0", hash_of(5)) + "\n"), std::string::npos);
}

TEST_F(MetaTest, AWriteIsAnsweredOnlyOnceItIsCommitted) {
  // A batch would otherwise stay open for ten seconds waiting for more writes.
  start(TxnLimits{.max_write_time = 10s});
  // The batch ends early because an asker waits and nobody else is queued. The dump is taken right
  // after the reply, so a reply sent before the commit would leave the row missing.
  ASSERT_TRUE(run(client().set(hash_of(1), owned(10))));
  EXPECT_NE(dump().find(row("blobs-0", hash_of(1))), std::string::npos);
  // The same through a reply channel of the test's own, without the client's update() in between.
  auto r = update(hash_of(2), EntryState::partial(std::nullopt));
  ASSERT_TRUE(r && *r);
  EXPECT_NE(dump().find(row("blobs-0", hash_of(2))), std::string::npos);
}

TEST_F(MetaTest, UpdatesWithoutAnAskerWaitForTheCountOrTheDeadline) {
  // Three updates reach the count limit long before the ten seconds are over.
  start(TxnLimits{.max_write_ops = 3, .max_write_time = 10s});
  queue(Update{hash_of(1), EntryState::partial(std::nullopt), std::nullopt});
  queue(Update{hash_of(2), EntryState::partial(std::nullopt), std::nullopt});
  // Gives the actor time to take both updates; two of three operations in a fifth of a second
  // reach neither limit.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dump().find(row("blobs-0", hash_of(1))), std::string::npos) << "batch still open";
  queue(Update{hash_of(3), EntryState::partial(std::nullopt), std::nullopt});
  // The third fills the batch: committed without any further command.
  std::string seen;
  // At most 100 sleeps of 50 ms, five seconds besides the probe's run time, against a batch
  // deadline of ten.
  for (int i = 0; i < 100 && seen.find(row("blobs-0", hash_of(3))) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    seen = dump();
  }
  EXPECT_NE(seen.find(row("blobs-0", hash_of(1))), std::string::npos);
  EXPECT_NE(seen.find(row("blobs-0", hash_of(3))), std::string::npos);
  stop();

  // Now the count is out of reach, so the 100 ms deadline has to commit the single update.
  start(TxnLimits{.max_write_ops = 1000, .max_write_time = 100ms});
  queue(Update{hash_of(4), EntryState::partial(std::nullopt), std::nullopt});
  seen.clear();
  for (int i = 0; i < 100 && seen.find(row("blobs-0", hash_of(4))) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    seen = dump();
  }
  EXPECT_NE(seen.find(row("blobs-0", hash_of(4))), std::string::npos) << "deadline commit";
  stop();

  // A sync commits the open batch before it is answered, however long its deadline.
  start(TxnLimits{.max_write_ops = 1000, .max_write_time = 60s});
  queue(Update{hash_of(5), EntryState::partial(std::nullopt), std::nullopt});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(sync());
  // Thirty seconds is half the batch's deadline: a sync that waited for the deadline would be
  // caught.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_NE(dump().find(row("blobs-0", hash_of(5))), std::string::npos);
}

TEST_F(MetaTest, ReadsInAWriteBatchSeeItsChangesAndWritesEndAReadBatch) {
  // Both limits are longer than the twenty seconds ask() waits for a reply.
  start(TxnLimits{.max_read_time = 30s, .max_write_time = 30s});
  // Opens a read batch that would wait thirty seconds for more reads.
  EXPECT_EQ(shown(status(hash_of(1))), "NotFound");
  // A write command cannot be served inside the open read batch, so the actor has to end that
  // batch first.
  queue(Update{hash_of(1), EntryState::partial(7), std::nullopt});
  auto got = run(client().get(hash_of(1)));  // ends nothing: answered from the open write batch
  ASSERT_TRUE(got && *got);
  // The size 7 shows that the get ran after the update and did not use the view of the earlier
  // read batch.
  EXPECT_EQ(**got, EntryState::partial(7));
}

TEST_F(MetaTest, ReadsOfRowsAnOpenWriteBatchLeftAloneDoNotCommitIt) {
  // Longer than the twenty seconds of ask(), so a status or tag listing held back until the
  // batch's deadline would fail in time.
  start(TxnLimits{.max_write_time = 30s});
  ASSERT_TRUE(run(client().set(hash_of(1), owned(10))));
  ASSERT_TRUE(set_tag("kept", HashAndFormat{hash_of(1), BlobFormat::Raw}));
  // Opens a write batch nobody waits for.
  queue(Update{hash_of(2), EntryState::partial(7), std::nullopt});
  // Reads of other rows see what was committed, answered while the batch stays open.
  auto other = run(client().get(hash_of(1)));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, owned(10));
  EXPECT_EQ(shown(status(hash_of(3))), "NotFound");
  EXPECT_EQ(tag_names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(dump().find(row("blobs-0", hash_of(2))), std::string::npos) << "batch still open";
  // A read of the row the batch changed waits for its commit.
  EXPECT_EQ(shown(status(hash_of(2))), "Partial(7)");
  EXPECT_NE(dump().find(row("blobs-0", hash_of(2))), std::string::npos);

  // The same for a deletion and for tags: their reads are answered once the change is committed.
  queue(Update{hash_of(4), EntryState::partial(std::nullopt), std::nullopt});
  // The receivers are kept to check further down that the writes themselves were answered too.
  auto [del_tx, del_rx] = runtime::oneshot<IoResult>();
  // Forced because the set() of hash 1 above protected it; without force the delete would succeed
  // and leave the row.
  queue(BlobDelete{{hash_of(1)}, true, std::move(del_tx)});
  auto [tag_tx, tag_rx] = runtime::oneshot<IoResult>();
  queue(SetTag{Tag("more"), HashAndFormat{hash_of(2), BlobFormat::Raw}, std::move(tag_tx)});
  auto gone = run(client().get(hash_of(1)));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The inner parentheses keep the preprocessor from taking the comma in the braces as the end of
  // a macro argument.
  EXPECT_EQ(tag_names(), (std::vector<std::string>{"kept", "more"}));
  // Taken after the two reads were answered: the deletion they saw, and the update queued before
  // it, must both be in the file by then.
  const std::string seen = dump();
  EXPECT_EQ(seen.find(row("blobs-0", hash_of(1))), std::string::npos);
  EXPECT_NE(seen.find(row("blobs-0", hash_of(4))), std::string::npos);
  auto deleted = run(runtime::timeout(20s, del_rx.recv()));
  EXPECT_TRUE(deleted && *deleted && **deleted);
  auto tagged = run(runtime::timeout(20s, tag_rx.recv()));
  EXPECT_TRUE(tagged && *tagged && **tagged);
}

TEST(UnrecordedHashes, AbsentOnlyWhileTheTableWasEmptyTheHashUnnotedAndTheRoomNotExceeded) {
  // The table had rows when it was opened, so even a hash nobody noted may be in it and cannot be
  // called absent.
  UnrecordedHashes with_rows(false);
  EXPECT_FALSE(with_rows.absent(hash_of(1)));

  UnrecordedHashes empty(true);
  EXPECT_TRUE(empty.absent(hash_of(1)));
  empty.note(hash_of(1));
  EXPECT_FALSE(empty.absent(hash_of(1)));
  EXPECT_TRUE(empty.absent(hash_of(2)));
  // Past its room it gives up rather than forget what it noted.
  for (std::uint32_t i = 0; i <= (1u << 15); ++i) {
    Hash h;
    // Bytes 4 to 7 carry the counter, so the loop notes 32769 different hashes, one more than the
    // room of 32768.
    std::memcpy(h.bytes.data() + 4, &i, sizeof i);
    empty.note(h);
  }
  EXPECT_FALSE(empty.absent(hash_of(1)));
  // Hash 2 was never noted, yet past the room the answer must be false. That errs on the harmless
  // side: the actor is asked once more, while a wrong true would hide a row.
  EXPECT_FALSE(empty.absent(hash_of(2)));
}

// A fresh database answers lookups of hashes nobody wrote without its actor; every way of writing
// a row makes the lookup ask the actor again, which sees the write.
TEST_F(MetaTest, LookupsAnsweredWithoutTheActorNeverMissARow) {
  // Two of the ways below send an update without an asker, so their batch may still be open when
  // the lookup comes.
  start(TxnLimits{.max_write_time = 30s});
  EXPECT_TRUE(client().known_absent(hash_of(1)));
  // Each way goes through the client, which has to note the hash before the command leaves; a way
  // that skipped this would make the get() below answer "nothing" for a written row.
  struct Case {
    const char* way;
    std::function<void(const Hash&, EntryState)> write;
  } cases[] = {
      {"set", [&](const Hash& h, EntryState s) { ASSERT_TRUE(run(client().set(h, std::move(s)))); }},
      {"update", [&](const Hash& h, EntryState s) { ASSERT_TRUE(run(client().update(h, std::move(s)))); }},
      {"send", [&](const Hash& h, EntryState s) {
         ASSERT_TRUE(run(client().send(Update{h, std::move(s), std::nullopt})));
       }},
      {"try_send", [&](const Hash& h, EntryState s) { queue(Update{h, std::move(s), std::nullopt}); }},
  };
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    // The increment comes before `n` is used as the size: hash 10 is stored with size 11, and so
    // on up to hash 13 with size 14. The check after the restart relies on the first pair.
    const Hash h = hash_of(n++);
    c.write(h, EntryState::partial(n));
    EXPECT_FALSE(client().known_absent(h)) << c.way;
    auto got = run(client().get(h));
    ASSERT_TRUE(got && *got) << c.way;
    EXPECT_EQ(**got, EntryState::partial(n)) << c.way;
  }
  auto missing = run(client().get(hash_of(99)));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  stop();

  // Reopened with rows, it knows nothing by itself and still finds them.
  start();
  // Hash 99 is not in the table, but a table that held rows at opening lets the client rule out
  // nothing.
  EXPECT_FALSE(client().known_absent(hash_of(99)));
  auto again = run(client().get(hash_of(10)));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, EntryState::partial(11));
  // A stopped actor is asked, so its asker hears that it is gone.
  stop();
  // With the file gone the next start() opens an empty table, so the client answers by itself
  // again.
  std::filesystem::remove(db());
  start();
  EXPECT_TRUE(client().known_absent(hash_of(99)));
  // Closes the actor but keeps the store, as the client is still needed for the questions below.
  ASSERT_TRUE(store_->actor.close(10s));
  EXPECT_FALSE(client().known_absent(hash_of(99)));
  // An error, not an empty answer: a caller must be able to tell a stopped store from an absent
  // blob.
  EXPECT_FALSE(run(client().get(hash_of(99))));
}

// The words of a reply, for tables of cases: "ok", the error's message, or "no reply".
template <class T, class E>
std::string words(const std::expected<std::expected<T, E>, runtime::OneshotClosed>& r) {
  // The outer layer is the reply channel, the inner one the command's own result; the outer must
  // hold before the inner is read.
  if (!r) return "no reply";
  if (!*r) return r->error().message();
  return "ok";
}

// Runs good and failing commands in one write batch and checks each reply, then the rows and the
// file that remain.
TEST_F(MetaTest, OneFailingCommandDoesNotTakeItsBatchWithIt) {
  auto damaged = hash_of(9);
  start();
  // Stored as valid rows first, because the damage can only be done directly in the closed
  // database.
  ASSERT_TRUE(run(client().set(damaged, owned(1))));
  ASSERT_TRUE(set_tag("bad", HashAndFormat{damaged, BlobFormat::Raw}));
  stop();
  poke(db(), "blobs-0", slice(damaged), std::vector<std::uint8_t>{2});
  poke(db(), "tags-0", slice("bad"), std::vector<std::uint8_t>(33, 5));
  // The failing delete further down names hash 1 first; this file shows whether its removal was
  // really dropped.
  touch(hash_of(1), BlobFileKind::Data);

  // Fill the channel before the actor starts, so that all of it is one write batch.
  auto [tx, rx] = runtime::channel<MetaCommand>(kMetaChannelCapacity);
  // Pairs the start of the expected words with a function that fetches the reply. The functions
  // run later, once the actor has been started.
  std::vector<std::pair<std::string, std::function<std::string()>>> expected;
  // The reply type cannot be deduced from `make`, so an empty type_identity argument carries it.
  auto add = [&]<class R>(std::string want, auto make, std::type_identity<R>) {
    auto [reply_tx, reply_rx] = runtime::oneshot<R>();
    ASSERT_TRUE(tx.try_send(make(std::move(reply_tx))));
    // std::function needs a callable that can be copied and the receiver can only be moved, hence
    // the shared_ptr around it.
    expected.emplace_back(std::move(want), [this, rx = std::make_shared<decltype(reply_rx)>(
                                                      std::move(reply_rx))]() mutable {
      // A timeout is turned into a closed channel, so it reads "no reply" as well.
      return words(run(runtime::timeout(20s, rx->recv())).value_or(
          std::expected<R, runtime::OneshotClosed>(std::unexpected(runtime::OneshotClosed{}))));
    });
  };
  using Meta = std::type_identity<MetaResult>;
  using Io = std::type_identity<IoResult>;
  using Got = std::type_identity<std::expected<std::optional<EntryState>, ActorError>>;
  // Only the start of the message; what follows it is not compared, as the loop below uses
  // starts_with.
  const std::string undecodable = "inconsistent database state: " + damaged.to_hex() +
                                  ": undecodable entry state";
  ASSERT_TRUE(tx.try_send(Update{hash_of(2), EntryState::partial(100), std::nullopt}));
  add("ok", [](auto t) { return Set{hash_of(1), owned(1), std::move(t)}; }, Meta{});
  // Fails before it changes anything: 100 recorded, 200 reported.
  add("inconsistent database state: validated size mismatch 100 200",
      [](auto t) { return Update{hash_of(2), EntryState::partial(200), std::move(t)}; }, Meta{});
  // Removes the row of hash 1 and schedules its data file, then fails on the damaged row.
  add(undecodable, [&](auto t) { return BlobDelete{{hash_of(1), damaged}, true, std::move(t)}; },
      Io{});
  // Comes right after the failed delete in the same batch, so it finds the row only if the
  // delete's child transaction was undone.
  add("ok", [](auto t) { return Get{hash_of(1), std::move(t)}; }, Got{});
  // An update has to decode the recorded state to merge with it, so it fails on the damaged row,
  // whereas a set could overwrite it.
  add(undecodable, [&](auto t) { return Update{damaged, owned(5), std::move(t)}; }, Meta{});
  add("inconsistent database state: tag \"bad\" holds a damaged value",
      [](auto t) { return RenameTag{Tag("bad"), Tag("x"), std::move(t)}; }, Io{});
  // Hash 2 is protected although its update failed.
  add("ok", [](auto t) { return BlobDelete{{hash_of(2)}, false, std::move(t)}; }, Io{});
  // The last command succeeds after four failures, which shows that the batch went on.
  add("ok", [](auto t) { return Set{hash_of(3), owned(3), std::move(t)}; }, Meta{});
  auto state = open_meta_db(db(), std::move(rx), deletes_, TxnLimits{});
  ASSERT_TRUE(state);
  // This client gets no set of unrecorded hashes: the commands above went onto the raw channel
  // without being noted, so it must ask the actor about every hash.
  store_.emplace(MetaStore{MetaClient(std::move(tx)), MetaActorThread::start(std::move(*state))});

  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = expected[i].second();
    EXPECT_TRUE(got.starts_with(expected[i].first)) << "command " << i << ": " << got;
  }
  auto text = dump();
  EXPECT_NE(text.find(row("blobs-0", hash_of(1)) + "000101" + "01\n"), std::string::npos) << text;
  // The value ends in 64, hexadecimal for 100: the size of the first update is kept, the failed
  // one with 200 left no trace, and the unforced delete spared the row.
  EXPECT_NE(text.find(row("blobs-0", hash_of(2)) + "010164\n"), std::string::npos) << text;
  EXPECT_NE(text.find(row("blobs-0", hash_of(3))), std::string::npos);
  EXPECT_NE(text.find(row("blobs-0", damaged) + "02\n"), std::string::npos);
  EXPECT_NE(text.find("tags-0 " + encoding::to_hex(slice("bad"))), std::string::npos);
  // The failed rename must not leave the new name behind, just as the line above shows the old one
  // in place.
  EXPECT_EQ(text.find("tags-0 " + encoding::to_hex(slice("x"))), std::string::npos);
  EXPECT_TRUE(exists(hash_of(1), BlobFileKind::Data)) << "a failed delete removes no file";
  EXPECT_EQ(**run(client().get(hash_of(1))), owned(1));
}

TEST_F(MetaTest, UpdateMergesAndSchedulesTheFilesOfABlobThatBecameComplete) {
  // Far longer than the test, so updates without an asker stay in an open batch until the sync
  // further down.
  start(TxnLimits{.max_write_time = 60s});
  auto h = hash_of(1);
  for (auto kind :
       {BlobFileKind::Outboard, BlobFileKind::Data, BlobFileKind::Sizes, BlobFileKind::Bitfield}) {
    touch(h, kind);
  }
  auto r = update(h, EntryState::partial(std::nullopt));
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(exists(h, BlobFileKind::Sizes)) << "a new entry schedules nothing";
  r = update(h, owned(100000));
  ASSERT_TRUE(r && *r);
  // Looked at right after the reply, so the superseded files have to be gone before the asker is
  // told.
  EXPECT_FALSE(exists(h, BlobFileKind::Sizes));
  EXPECT_FALSE(exists(h, BlobFileKind::Bitfield));
  EXPECT_TRUE(exists(h, BlobFileKind::Data));
  EXPECT_TRUE(exists(h, BlobFileKind::Outboard));
  // A complete blob never goes back to partial.
  r = update(h, EntryState::partial(5));
  ASSERT_TRUE(r && *r);
  // The update to partial was answered as a success, yet the recorded state is unchanged: merging
  // keeps the complete one.
  EXPECT_EQ(**run(client().get(h)), owned(100000));

  // Superseded files stay until the batch that made them obsolete has committed.
  auto later = hash_of(2);
  touch(later, BlobFileKind::Sizes);
  queue(Update{later, EntryState::partial(std::nullopt), std::nullopt});
  queue(Update{later, owned(100000), std::nullopt});
  // Time for the actor to take both updates. Had it removed the file at once instead of after the
  // commit, the check below would fail.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(exists(later, BlobFileKind::Sizes)) << "the batch is still open";
  ASSERT_TRUE(sync());
  EXPECT_FALSE(exists(later, BlobFileKind::Sizes));
}

// Which files of a blob are left once one batch has run a delete (or not) and an update to a
// complete state, all four files standing before it.
TEST_F(MetaTest, AnUpdateToCompleteKeepsTheFilesItNamesAndDropsTheRest) {
  using K = BlobFileKind;
  // `stored` is committed beforehand, `forced_delete_first` puts a delete ahead of the update in
  // the same batch, and `left` names the files that must still exist afterwards.
  struct Case {
    const char* name;
    EntryState stored;
    bool forced_delete_first;
    EntryState update;
    std::set<std::string_view> left;
  };
  // In the first case the delete of a complete entry concerns only data and outboard, and the
  // update names both again, so all four files stay. In the second the delete of a partial entry
  // concerns all four; the update wins back data and outboard, and sizes and bitfield go. In the
  // last two an inline part needs no file, so its file goes as well.
  const std::vector<Case> cases = {
      {"deleted, then imported again",
       owned(100000),
       true,
       owned(100000),
       {"Outboard", "Data", "Sizes", "Bitfield"}},
      {"partial deleted, then imported whole",
       EntryState::partial(3),
       true,
       owned(100000),
       {"Outboard", "Data"}},
      {"partial completed in place",
       EntryState::partial(3),
       false,
       owned(100000),
       {"Outboard", "Data"}},
      {"partial completed inline", EntryState::partial(3), false, inline_state(Bytes{1, 2, 3}), {}},
      {"partial completed, outboard inline",
       EntryState::partial(3),
       false,
       EntryState::complete(DataLocation::owned(100000),
                            OutboardLocation::inline_bytes(Bytes(384, 7))),
       {"Data"}},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto h = hash_of(static_cast<std::uint8_t>(i + 1));
    ASSERT_TRUE(run(client().set(h, cases[i].stored))) << cases[i].name;
    // Created after the entry is stored, so that nothing the set() does can touch them.
    for (auto kind : {K::Outboard, K::Data, K::Sizes, K::Bitfield}) touch(h, kind);
  }
  // The entries must be committed and the file closed before the next actor opens it with a full
  // channel.
  stop();
  // Every delete and update queued before the actor starts: one write batch, then the sync.
  auto [tx, rx] = runtime::channel<MetaCommand>(kMetaChannelCapacity);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto h = hash_of(static_cast<std::uint8_t>(i + 1));
    if (cases[i].forced_delete_first) {
      // The reply is not looked at; what the delete did shows in the files that are left.
      auto [reply, unused] = runtime::oneshot<IoResult>();
      ASSERT_TRUE(tx.try_send(BlobDelete{{h}, true, std::move(reply)}));
    }
    ASSERT_TRUE(tx.try_send(Update{h, cases[i].update, std::nullopt}));
  }
  // Queued last: its reply tells that the batch before it is committed and its files are removed,
  // without waiting for the sixty-second limit.
  auto [sync_tx, sync_rx] = runtime::oneshot<IoResult>();
  ASSERT_TRUE(tx.try_send(SyncDb{std::move(sync_tx)}));
  auto state = open_meta_db(db(), std::move(rx), deletes_, TxnLimits{.max_write_time = 60s});
  ASSERT_TRUE(state);
  store_.emplace(MetaStore{MetaClient(std::move(tx)), MetaActorThread::start(std::move(*state))});
  auto synced = run(runtime::timeout(20s, sync_rx.recv()));
  ASSERT_TRUE(synced && *synced && **synced);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto h = hash_of(static_cast<std::uint8_t>(i + 1));
    // Collected as a set of names, so that a mismatch prints both the files found and those
    // expected.
    std::set<std::string_view> left;
    for (auto kind : {K::Outboard, K::Data, K::Sizes, K::Bitfield}) {
      if (exists(h, kind)) left.insert(blob_file_kind_name(kind));
    }
    EXPECT_EQ(left, c.left) << c.name;
    auto got = run(client().get(h));
    ASSERT_TRUE(got && *got) << c.name;
    EXPECT_TRUE((*got)->is_complete()) << c.name;
  }
}

TEST_F(MetaTest, SetOverwritesAndLeavesEarlierInlineRows) {
  start();
  auto h = hash_of(1);
  ASSERT_TRUE(run(client().set(h, inline_state(Bytes{1, 2, 3}))));
  ASSERT_TRUE(run(client().set(h, owned(70000))));
  EXPECT_EQ(**run(client().get(h)), owned(70000));
  // A set writes the new state and does not clean up after the old one: the bytes 1, 2, 3 stay in
  // the inline table, and get() ignores them because the state now says owned.
  EXPECT_NE(dump().find(row("inline-data-0", h) + "010203\n"), std::string::npos);
}

// Runs the same kind of delete twice, first with the hashes protected and then after the
// protection is cleared, so the difference comes from the protected set alone.
TEST_F(MetaTest, BlobDeleteRemovesRowsSchedulesFilesAndSparesProtectedHashes) {
  start();
  auto partial = hash_of(1), owned_h = hash_of(2), inl = hash_of(3), ext = hash_of(4);
  // Only these two entries get files; the other two are inline and external.
  for (const auto& h : {partial, owned_h}) {
    for (auto kind : {BlobFileKind::Outboard, BlobFileKind::Data, BlobFileKind::Sizes,
                      BlobFileKind::Bitfield}) {
      touch(h, kind);
    }
  }
  ASSERT_TRUE(run(client().set(partial, EntryState::partial(3))));
  ASSERT_TRUE(run(client().set(owned_h, owned(100000))));
  ASSERT_TRUE(run(client().set(inl, inline_state(Bytes{1}, Bytes(64, 2)))));
  ASSERT_TRUE(run(client().set(ext, EntryState::complete(DataLocation::external({"/x"}, 5),
                                                         OutboardLocation::not_needed()))));
  // Every hash was protected by its Set.
  ASSERT_TRUE(remove({partial, owned_h, inl, ext}, false));
  // The delete above reported success although it removed nothing.
  EXPECT_TRUE(*run(client().get(partial)));
  // Forgets the protection the set() calls gave, so that the next unforced delete takes effect.
  ASSERT_TRUE(*ask<IoResult>([](auto tx) { return ClearProtected{std::move(tx)}; }));
  // One hash is listed twice and hash 99 was never stored; neither may make the delete fail.
  ASSERT_TRUE(remove({partial, owned_h, owned_h, inl, ext, hash_of(99)}, false));
  for (const auto& h : {partial, owned_h, inl, ext}) EXPECT_FALSE(*run(client().get(h)));
  // A partial entry may have any of the four files, so its delete has to remove them all.
  for (auto kind :
       {BlobFileKind::Outboard, BlobFileKind::Data, BlobFileKind::Sizes, BlobFileKind::Bitfield}) {
    EXPECT_FALSE(exists(partial, kind));
  }
  EXPECT_FALSE(exists(owned_h, BlobFileKind::Data));
  EXPECT_FALSE(exists(owned_h, BlobFileKind::Outboard));
  EXPECT_TRUE(exists(owned_h, BlobFileKind::Sizes)) << "a complete entry names no sizes file";
  auto text = dump();
  EXPECT_EQ(text.find(row("inline-data-0", inl)), std::string::npos);
  EXPECT_EQ(text.find(row("inline-outboard-0", inl)), std::string::npos);
  // Force deletes a protected hash; an empty list succeeds.
  ASSERT_TRUE(run(client().set(partial, EntryState::partial(3))));
  ASSERT_TRUE(remove({partial}, true));
  EXPECT_FALSE(*run(client().get(partial)));
  EXPECT_TRUE(remove({}, false));
}

// Three kinds of damage: a missing inline data row, a missing inline outboard row and a state that
// cannot be decoded. Each has to fail only the questions that need the damaged part.
TEST_F(MetaTest, DamagedRowsAnswerTheirAskerAndTheActorKeepsServing) {
  start();
  auto no_data = hash_of(1), no_outboard = hash_of(2), undecodable = hash_of(3), fine = hash_of(4);
  ASSERT_TRUE(run(client().set(no_data, inline_state(Bytes{1}, Bytes(64, 1)))));
  ASSERT_TRUE(run(client().set(no_outboard, inline_state(Bytes{1}, Bytes(64, 1)))));
  ASSERT_TRUE(run(client().set(undecodable, owned(1))));
  ASSERT_TRUE(run(client().set(fine, owned(4))));
  ASSERT_TRUE(set_tag("bad", HashAndFormat{fine, BlobFormat::Raw}));
  ASSERT_TRUE(set_tag("good", HashAndFormat{fine, BlobFormat::Raw}));
  stop();
  // The state still says that the data is inline, but the row with the bytes is gone.
  poke(db(), "inline-data-0", slice(no_data), std::nullopt);
  poke(db(), "inline-outboard-0", slice(no_outboard), std::nullopt);
  poke(db(), "blobs-0", slice(undecodable), std::vector<std::uint8_t>{2});
  poke(db(), "tags-0", slice("bad"), std::vector<std::uint8_t>(33, 5));
  start();

  // Both errors are compared by their start. An empty `status_error` means that the status
  // succeeds: with the outboard row missing, the one byte of data still gives "Complete(1)", while
  // get() needs the outboard too and fails.
  struct Case {
    Hash hash;
    std::string get_error;
    std::optional<std::string> status_error;
  } cases[] = {
      {no_data, no_data.to_hex() + " should have inline data but does not",
       no_data.to_hex() + " not found"},
      {no_outboard, no_outboard.to_hex() + " should have inline outboard but does not",
       std::nullopt},
      {undecodable, undecodable.to_hex() + ": undecodable entry state: ",
       undecodable.to_hex() + ": undecodable entry state: "},
  };
  for (const auto& c : cases) {
    auto got = run(client().get(c.hash));
    ASSERT_FALSE(got);
    // The client returns an IoError; this looks up the actor's error inside it, which tells damage
    // apart from an engine failure.
    auto* e = actor_error_of(got.error());
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->kind(), ActorError::Kind::Inconsistent);
    EXPECT_TRUE(e->text().starts_with(c.get_error)) << e->text();
    auto st = status(c.hash);
    if (c.status_error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(actor_error_of(st.error())->text().starts_with(*c.status_error));
    } else {
      EXPECT_EQ(shown(st), "Complete(1)");
    }
  }
  // A damaged tag value is an error item, the listing goes on.
  auto listed = tags();
  // Listed by name, so the damaged "bad" comes before "good".
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0]);
  ASSERT_TRUE(listed[1]);
  EXPECT_EQ(listed[1]->name, Tag("good"));
  // Deleting an undecodable entry fails alone and changes nothing; the actor still serves.
  ASSERT_TRUE(*ask<IoResult>([](auto tx) { return ClearProtected{std::move(tx)}; }));
  // `fine` stands first in the list, so its row is already removed when the second hash fails, and
  // only the undone child transaction brings it back.
  EXPECT_FALSE(remove({fine, undecodable}, false));
  EXPECT_EQ(**run(client().get(fine)), owned(4));
  EXPECT_TRUE(remove({fine}, false));
  EXPECT_FALSE(*run(client().get(fine)));
}

// The parts share one database and build on each other: the last range deletion leaves no tag,
// which the rename checks need.
TEST_F(MetaTest, TagCommands) {
  start();
  HashAndFormat a{hash_of(1), BlobFormat::Raw}, b{hash_of(2), BlobFormat::HashSeq};
  for (auto name : {"a", "b", "c", "d"}) ASSERT_TRUE(set_tag(name, a));
  ASSERT_TRUE(set_tag("b", b));  // replaces
  auto listed = tags();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(*listed[1], (TagEntry{Tag("b"), b.hash, BlobFormat::HashSeq}));
  using V = std::vector<std::string>;
  EXPECT_EQ(tag_names(Tag("b"), std::nullopt), (V{"b", "c", "d"}));
  EXPECT_EQ(tag_names(std::nullopt, Tag("c")), (V{"a", "b"}));
  // A range whose end lies before its start is empty, not an error.
  EXPECT_EQ(tag_names(Tag("c"), Tag("b")), V{});
  // a, c and d are raw and b is the only hash sequence, so the two filters give three and one.
  EXPECT_EQ(tags({}, {}, true, false).size(), 3u);
  EXPECT_EQ(tags({}, {}, false, true).size(), 1u);
  EXPECT_TRUE(tags({}, {}, false, false).empty());

  // DeleteTags ranges, each on a fresh set of tags.
  struct Case {
    // From b up to but not including d removes b and c, so `removed` is 2 and a and d are left.
    // Equal or reversed bounds remove nothing, and no bounds at all remove the four tags.
    std::optional<std::string> from, to;
    V left;
    std::uint64_t removed;
  } cases[] = {
      {"b", "d", {"a", "d"}, 2},           {"b", std::nullopt, {"a"}, 3},
      {std::nullopt, "c", {"c", "d"}, 2},  {"b", "b", {"a", "b", "c", "d"}, 0},
      {"d", "b", {"a", "b", "c", "d"}, 0}, {std::nullopt, std::nullopt, {}, 4},
  };
  for (const auto& c : cases) {
    // Setting a tag replaces it, so each case starts from the same four tags whatever the case
    // before it left.
    for (auto name : {"a", "b", "c", "d"}) ASSERT_TRUE(set_tag(name, a));
    std::optional<Tag> from, to;
    if (c.from) from = Tag(*c.from);
    if (c.to) to = Tag(*c.to);
    auto r = *ask<std::expected<std::uint64_t, IoError>>([&](auto tx) {
      return DeleteTags{from, to, std::move(tx)};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.removed);
    EXPECT_EQ(tag_names(), c.left);
  }

  auto rename = [&](std::string from, std::string to) {
    return *ask<IoResult>([&](auto tx) { return RenameTag{Tag(from), Tag(to), std::move(tx)}; });
  };
  ASSERT_TRUE(set_tag("x", a));
  ASSERT_TRUE(set_tag("y", b));
  auto missing = rename("nope", "z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  EXPECT_EQ(missing.error().message(), "tag not found");
  // A rename that wrote the new name and then removed the old one would lose the tag here.
  ASSERT_TRUE(rename("x", "x"));
  EXPECT_EQ(tag_names(), (V{"x", "y"}));
  ASSERT_TRUE(rename("x", "y"));  // onto an existing name
  listed = tags();
  ASSERT_EQ(listed.size(), 1u);
  // y now has the value x had; its own earlier value is overwritten.
  EXPECT_EQ(*listed[0], (TagEntry{Tag("y"), a.hash, BlobFormat::Raw}));

  // Names the engine cannot keep are refused up front.
  std::string long_name(600, 'n');
  // 511 bytes is LMDB's default limit for a key, and the name is the key.
  auto refused = set_tag(long_name, a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tag name of 600 bytes is longer than the 511 bytes allowed");
  // LMDB has no empty keys either.
  EXPECT_FALSE(set_tag("", a));
  EXPECT_FALSE(rename("y", long_name));
  EXPECT_EQ(tag_names(), (V{"y"}));
  // As the start of a listing the long name is only compared and never stored, so it is accepted;
  // it begins with n and sorts before y.
  EXPECT_EQ(tag_names(Tag(long_name), std::nullopt), (V{"y"}));
}

TEST_F(MetaTest, CreatedTagNamesCountUpWithinOneMillisecond) {
  MetaSettings settings;
  // The clock stands still, so every name starts from the same millisecond and only the suffix can
  // keep them apart.
  settings.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1796976388123));
  };
  start(TxnLimits{}, settings);
  HashAndFormat v{hash_of(1), BlobFormat::Raw};
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto t = *ask<std::expected<Tag, IoError>>([&](auto tx) {
      return CreateTag{v, std::move(tx)};
    });
    ASSERT_TRUE(t);
    names.emplace_back(t->view());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"auto-2026-12-11T08:06:28.123Z",
                                             "auto-2026-12-11T08:06:28.123Z-1",
                                             "auto-2026-12-11T08:06:28.123Z-2"}));
  // Five characters of "auto-" and twenty-four of the time down to the millisecond and the Z.
  EXPECT_EQ(names[0].size(), 29u);
  // Each created name is a tag of its own; none has replaced another.
  EXPECT_EQ(tag_names().size(), 3u);
}

// Tries the naming rule alone, with the table replaced by a lookup the case controls, so that a
// lookup can be made to fail at a chosen name.
TEST(FreeTagName, TakesTheFirstFreeCandidateAndNeverGuessesPastAFailedLookup) {
  const std::string base = "auto-2026-12-11T08:06:28.123Z";
  struct Case {
    std::set<std::string> taken;
    std::optional<std::string> failing;  // the lookup of this name fails
    std::string want;                    // the name, or "error: " and the message
  } cases[] = {
      {{}, std::nullopt, base},
      {{base}, std::nullopt, base + "-1"},
      {{base, base + "-1"}, std::nullopt, base + "-2"},
      {{base}, base + "-1", "error: storage error: MDB_BAD_TXN"},
      {{}, base, "error: storage error: MDB_BAD_TXN"},
  };
  for (const auto& c : cases) {
    auto got = free_tag_name(base, [&](const std::string& name) -> std::expected<bool, StorageError> {
      // Tested before `taken`, so a failing name gives no answer at all. With the base taken and
      // the lookup of "-1" failing, the result is the error: neither "-1", which may be taken, nor
      // a jump to "-2".
      if (c.failing && name == *c.failing) return std::unexpected(StorageError{MDB_BAD_TXN, "MDB_BAD_TXN"});
      return c.taken.contains(name);
    });
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
  }
}

TEST_F(MetaTest, SnapshotsAndTheBlobListing) {
  start();
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  auto snapshot = [&] {
    auto s = ask<std::expected<Snapshot, ActorError>>(
        [](auto tx) { return TakeSnapshot{std::move(tx)}; });
    EXPECT_TRUE(s && *s);
    return std::move(**s);
  };
  auto list = [&](Snapshot s) {
    // Room for four items only, so a longer listing has to wait for this loop to take them, again
    // and again.
    auto [tx, rx] = runtime::channel<std::expected<Hash, IoError>>(4);
    rt_->spawn(list_blobs_task(std::move(s), std::move(tx)));
    std::vector<std::expected<Hash, IoError>> out;
    for (;;) {
      auto item = run(rx.recv());
      // The channel ends when the listing task is done and its sender is gone.
      if (!item) break;
      out.push_back(std::move(*item));
    }
    return out;
  };
  EXPECT_TRUE(list(snapshot()).empty());
  // More rows than one chunk of the listing, written out of order, partial and complete.
  std::vector<Hash> hashes;
  // Counts from 299 down to 0, so the rows are written in the reverse of the listing's order.
  for (int i = 300; i-- > 0;) {
    Hash h;
    // High byte first, so byte order equals number order: 299 becomes 1 and 43, and sorts after
    // 255, which is 0 and 255.
    h.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    h.bytes[1] = static_cast<std::uint8_t>(i);
    // More commands than the channel has room for, so they go through send(), which waits, and not
    // through queue().
    ASSERT_TRUE(run(client().send(
        Update{h, i % 2 ? owned(i) : EntryState::partial(std::nullopt), std::nullopt})));
    hashes.push_back(h);
  }
  // None of the updates had an asker; the sync makes sure that they are committed before the
  // snapshot is taken.
  ASSERT_TRUE(sync());
  auto early = snapshot();
  // Written after the snapshot and before it is read: the listing must still have 300 items, not
  // 301.
  ASSERT_TRUE(run(client().set(hash_of(0xff), owned(1))));
  auto items = list(std::move(early));
  ASSERT_EQ(items.size(), hashes.size()) << "a snapshot keeps its view";
  std::sort(hashes.begin(), hashes.end());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i]);
    EXPECT_EQ(*items[i], hashes[i]);
  }
}

TEST_F(MetaTest, AListingThatCannotBeReadEndsWithItsError) {
  start();
  ASSERT_TRUE(run(client().set(hash_of(1), owned(1))));
  stop();
  // Nine bytes cannot be a hash. The key begins with the letter s, which sorts after the 1 bytes
  // of the good hash, so the good row comes first and the error last.
  poke(db(), "blobs-0", slice("short key"), std::vector<std::uint8_t>{1, 0});
  start();
  auto s =
      ask<std::expected<Snapshot, ActorError>>([](auto tx) { return TakeSnapshot{std::move(tx)}; });
  ASSERT_TRUE(s && *s);
  auto [tx, rx] = runtime::channel<std::expected<Hash, IoError>>(4);
  rt_->spawn(list_blobs_task(std::move(**s), std::move(tx)));
  std::vector<std::expected<Hash, IoError>> out;
  while (auto item = run(rx.recv())) out.push_back(std::move(*item));
  // One hash and one error: the listing reports the failure and then ends, instead of stopping
  // without a word.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0]);
  EXPECT_FALSE(out[1]);
}

TEST_F(MetaTest, ClosingCommitsTheOpenBatchAndShutdownClosesTheDatabase) {
  start(TxnLimits{.max_write_time = 60s});
  queue(Update{hash_of(1), EntryState::partial(std::nullopt), std::nullopt});
  queue(Update{hash_of(2), EntryState::partial(std::nullopt), std::nullopt});
  // Closing ends the channel, which ends the batch; ten seconds against a limit of sixty shows
  // that the deadline played no part.
  EXPECT_TRUE(store_->actor.close(10s)) << "close must not wait for the batch deadline";
  // The receiver is dropped at once, as only the failure to send matters here.
  auto sent = run(client().send(SyncDb{runtime::oneshot<IoResult>().first}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "actor down");
  store_.reset();
  auto text = dump();
  EXPECT_NE(text.find(row("blobs-0", hash_of(1))), std::string::npos);
  EXPECT_NE(text.find(row("blobs-0", hash_of(2))), std::string::npos);

  start(TxnLimits{.max_write_time = 60s});
  queue(Update{hash_of(3), EntryState::partial(std::nullopt), std::nullopt});
  ASSERT_TRUE(*ask<IoResult>([](auto tx) { return Shutdown{std::move(tx)}; }));
  // After a Shutdown the actor ends by itself, so joining without closing the channel is enough.
  EXPECT_TRUE(store_->actor.join(10s));
  auto after = run(client().get(hash_of(3)));
  ASSERT_FALSE(after);
  // The words tell where it failed: the command could not even be put on the channel.
  EXPECT_EQ(after.error().message(), "send get");
  store_.reset();
  // Closed for real: the same process can open the file again.
  start();
  // This update was in the open batch when the Shutdown came, so the shutdown has committed it.
  EXPECT_EQ(**run(client().get(hash_of(3))), EntryState::partial(std::nullopt));
}

// The parameters are taken by value because the coroutine is spawned and runs on after the calling
// expression has ended; references could dangle.
runtime::Task<void> get_words(MetaClient client, Hash h, runtime::Sender<std::string> out) {
  auto r = co_await client.get(h);
  std::string w = r ? std::string("ok") : r.error().message();
  co_await out.send(std::move(w));
}
runtime::Task<void> set_words(MetaClient client, Hash h, runtime::Sender<std::string> out) {
  auto r = co_await client.set(h, owned(1));
  std::string w = r ? std::string("ok") : r.error().message();
  co_await out.send(std::move(w));
}

// The order in the channel decides: the Shutdown must be in front and both client calls behind it
// before the actor starts.
TEST_F(MetaTest, CommandsLeftBehindAShutdownEndTheirAskersWaitWithAnError) {
  auto [tx, rx] = runtime::channel<MetaCommand>(kMetaChannelCapacity);
  auto [done_tx, done_rx] = runtime::oneshot<IoResult>();
  ASSERT_TRUE(tx.try_send(Shutdown{std::move(done_tx)}));
  auto [out_tx, out_rx] = runtime::channel<std::string>(2);
  // Has no set of unrecorded hashes, so the get really goes onto the channel instead of being
  // answered on the spot.
  MetaClient waiting(tx);
  rt_->spawn(get_words(waiting, hash_of(1), out_tx));
  rt_->spawn(set_words(waiting, hash_of(2), out_tx));
  // The two tasks send at their own pace on the runtime's threads. Up to 1000 pauses of 5 ms wait
  // until both commands stand behind the Shutdown.
  for (int i = 0; i < 1000 && rx.len() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rx.len(), 3u);
  auto state = open_meta_db(db(), std::move(rx), deletes_, TxnLimits{});
  ASSERT_TRUE(state);
  store_.emplace(MetaStore{MetaClient(std::move(tx)), MetaActorThread::start(std::move(*state))});
  ASSERT_TRUE(run(done_rx.recv()));
  // A set, since either of the two askers may hear first.
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto w = run(runtime::timeout(20s, out_rx.recv()));
    ASSERT_TRUE(w && *w);
    got.insert(**w);
  }
  // "receive" because the commands were sent and their reply channels then ended unanswered. The
  // set() below comes after the actor's end and fails at "send" instead.
  EXPECT_EQ(got, (std::set<std::string>{"receive get", "receive update"}));
  EXPECT_TRUE(store_->actor.join(10s));
  auto after = run(client().set(hash_of(3), owned(1)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "send update");
}

TEST_F(MetaTest, OperationsAreNumberedPerBatch) {
  log::reset_for_tests();
  // The sink writes into this stream from the actor's thread, so it is read only after stop().
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  ASSERT_TRUE(log::init_with(*log::Filter::parse("trace"), false, sink));
  auto [tx, rx] = runtime::channel<MetaCommand>(kMetaChannelCapacity);
  auto [g1, g1r] = runtime::oneshot<std::expected<std::optional<EntryState>, ActorError>>();
  auto [g2, g2r] = runtime::oneshot<std::expected<std::optional<EntryState>, ActorError>>();
  auto [s1, s1r] = runtime::oneshot<MetaResult>();
  auto [sy, syr] = runtime::oneshot<IoResult>();
  // Queued before the actor starts: the two reads form the first batch, the set needs a write
  // batch, and the sync stands alone. One counter runs across the kinds, giving r1, w2 and t3, and
  // both reads carry the same r1.
  ASSERT_TRUE(tx.try_send(Get{hash_of(1), std::move(g1)}));
  ASSERT_TRUE(tx.try_send(Get{hash_of(2), std::move(g2)}));
  ASSERT_TRUE(tx.try_send(Set{hash_of(1), owned(1), std::move(s1)}));
  ASSERT_TRUE(tx.try_send(SyncDb{std::move(sy)}));
  auto state = open_meta_db(db(), std::move(rx), deletes_, TxnLimits{});
  ASSERT_TRUE(state);
  store_.emplace(MetaStore{MetaClient(std::move(tx)), MetaActorThread::start(std::move(*state))});
  ASSERT_TRUE(run(syr.recv()));
  stop();
  auto text = out.str();
  EXPECT_NE(text.find("Get { hash: Hash(" + hash_of(1).to_hex() + "), .. } op=r1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Get { hash: Hash(" + hash_of(2).to_hex() + "), .. } op=r1"),
            std::string::npos);
  EXPECT_NE(text.find("Set { hash: Hash(" + hash_of(1).to_hex()), std::string::npos);
  EXPECT_NE(text.find("op=w2"), std::string::npos);
  EXPECT_NE(text.find("SyncDbRequest op=t3"), std::string::npos) << text;
  EXPECT_NE(text.find("closing database"), std::string::npos);
  EXPECT_NE(text.find("database closed"), std::string::npos);
}

// Sets and updates share one child transaction in a batch: the full map leaves it unusable, and
// the ones before the failure must still be kept, answered as kept.
class FullMapTest : public MetaTest, public ::testing::WithParamInterface<bool> {};

// Runs once with sets and once with updates, as both share a child transaction but reach it as
// different commands.
TEST_P(FullMapTest, AFullMapFailsOnlyTheCommandsThatDidNotFitAndTheMapGrows) {
  const bool updates = GetParam();
  // Sixty commands of 32 KiB in one batch against a map of 256 KiB.
  auto [tx, rx] = runtime::channel<MetaCommand>(kMetaChannelCapacity);
  std::vector<runtime::OneshotReceiver<MetaResult>> replies;
  for (int i = 0; i < 60; ++i) {
    auto [reply_tx, reply_rx] = runtime::oneshot<MetaResult>();
    const Hash hash = hash_of(static_cast<std::uint8_t>(i));
    // Two inline parts of 16 KiB each, so every command writes both an inline data row and an
    // inline outboard row.
    auto state = inline_state(Bytes(16384, 1), Bytes(16384, 2));
    MetaCommand command = updates ? MetaCommand(Update{hash, std::move(state), std::move(reply_tx)})
                                  : MetaCommand(Set{hash, std::move(state), std::move(reply_tx)});
    ASSERT_TRUE(tx.try_send(std::move(command)));
    replies.push_back(std::move(reply_rx));
  }
  MetaSettings settings;
  // Sixty commands bring 60 × 32 KiB = 1920 KiB, over seven times this map, so some of them must
  // meet MDB_MAP_FULL.
  settings.env.initial_map_size = 256 * 1024;
  settings.env.headroom = 0;
  auto state = open_meta_db(db(), std::move(rx), deletes_, TxnLimits{}, settings);
  ASSERT_TRUE(state);
  store_.emplace(MetaStore{MetaClient(std::move(tx)), MetaActorThread::start(std::move(*state))});
  std::vector<int> failed;
  for (int i = 0; i < 60; ++i) {
    auto r = run(replies[i].recv());
    // Also the commands whose first attempt was lost with the shared child transaction must hear a
    // result.
    ASSERT_TRUE(r) << "every command is answered";
    if (!*r) {
      failed.push_back(i);
      EXPECT_NE(r->error().message().find("MDB_MAP_FULL"), std::string::npos)
          << r->error().message();
    }
  }
  ASSERT_FALSE(failed.empty());
  // Some commands must have been kept: a batch that failed as a whole would answer all sixty with
  // the error.
  EXPECT_LT(failed.size(), 60u);
  for (int i : failed) {
    // Sent again one at a time; together with the kept ones these exceed the first map, so they
    // fit only if it has grown.
    auto r = run(client().set(hash_of(static_cast<std::uint8_t>(i)),
                              inline_state(Bytes(16384, 1), Bytes(16384, 2))));
    EXPECT_TRUE(r) << r.error().message();
  }
  // Goes over all sixty, so a command answered as kept whose row was in fact lost is found here.
  for (int i = 0; i < 60; ++i) {
    auto got = run(client().get(hash_of(static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(got && *got) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(SetsAndUpdates, FullMapTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Updates" : "Sets"; });

TEST_F(MetaTest, AKilledWriterLeavesEveryAcknowledgedWrite) {
  // The writer acknowledges writes from eight askers while updates nobody waits for keep its
  // batches open; it is killed in the middle of that.
  int pipe_fds[2];
  // The writer's standard output comes back through this pipe, so the list of acknowledged writes
  // outlives the writer.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // The child needs the writing end only, as its standard output; its copy of the reading end is
  // closed.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string program = testing::bin_path("meta_crash_writer").string();
  const std::string db_path = db().string();
  // posix_spawn takes pointers to non-const characters and a null at the end; both strings have to
  // live until the call is done.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(db_path.c_str()), nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << program;
  ::close(pipe_fds[1]);

  std::string out;
  auto acked = [&] { return std::count(out.begin(), out.end(), '\n'); };
  char buf[4096];
  // 101 lines are the "ready" line and a hundred acknowledged writes.
  while (acked() < 101) {
    // The parent has closed its own writing end, so a writer that dies early ends the read with 0
    // instead of blocking it for good.
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The writer must have died from the signal: one that had ended by itself would not have been
  // stopped in the middle of its work.
  EXPECT_TRUE(WIFSIGNALED(status));
  // Lines written before the kill were acknowledged writes too.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);

  // Opens the file exactly as the killed process left it, with no orderly close before.
  start();
  std::istringstream lines(out);
  std::string hex;
  std::uint64_t size;
  std::string first;
  lines >> first;
  ASSERT_EQ(first, "ready") << out.substr(0, 200);
  std::size_t checked = 0;
  while (lines >> hex >> size) {
    auto h = Hash::from_hex(hex);
    ASSERT_TRUE(h) << hex;
    auto got = run(client().get(*h));
    ASSERT_TRUE(got) << got.error().message();
    // The writer's line came after the reply, and a reply comes after the commit, so each hash
    // listed must be found.
    ASSERT_TRUE(*got) << "acknowledged write lost: " << hex;
    EXPECT_EQ(**got, owned(size));
    ++checked;
  }
  // The same hundred as in the reading loop, so the test cannot pass on an empty or broken list.
  EXPECT_GE(checked, 100u);
}

}  // namespace
}  // namespace brennoak::blobs::fs::meta
