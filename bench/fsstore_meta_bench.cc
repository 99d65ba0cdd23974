// The file-system store's metadata actor: entry updates per second through the actor, batched
// into transactions, against one LMDB commit per write measured in the same run (through the
// actor with a batch limit of one command, and on LMDB directly). Counters report updates per
// second; every write is durable (committed with LMDB's default sync) before a run ends. The
// LMDB-only runs also show what a child transaction per write adds to one batch.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "blobs/store/fs/meta/meta.h"

namespace {

namespace meta = brennoak::blobs::fs::meta;
namespace fs = brennoak::blobs::fs;
namespace runtime = brennoak::runtime;
using brennoak::blobs::Hash;

constexpr std::uint32_t kWrites = 2000;

std::filesystem::path fresh_dir() {
  char tmpl[] = "/tmp/brennoak-meta-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

Hash hash_for(std::uint32_t round, std::uint32_t i) {
  Hash h;
  for (int k = 0; k < 4; ++k) {
    h.bytes[k] = static_cast<std::uint8_t>(round >> (8 * k));
    h.bytes[4 + k] = static_cast<std::uint8_t>(i >> (8 * k));
  }
  return h;
}

fs::EntryState state_for(std::uint32_t i) {
  return fs::EntryState::complete(fs::DataLocation::owned(20000 + i),
                                  fs::OutboardLocation::owned());
}

// Fire-and-forget updates, as the per-blob code sends them, then a sync that returns once all
// of them are committed.
runtime::Task<bool> send_updates(meta::MetaClient client, std::uint32_t round) {
  for (std::uint32_t i = 0; i < kWrites; ++i) {
    meta::MetaCommand c = meta::Update{hash_for(round, i), state_for(i), std::nullopt};
    auto sent = co_await client.send(std::move(c));
    if (!sent) co_return false;
  }
  auto channel = runtime::oneshot<meta::IoResult>();
  meta::MetaCommand sync = meta::SyncDb{std::move(channel.first)};
  auto sent = co_await client.send(std::move(sync));
  if (!sent) co_return false;
  auto done = co_await channel.second.recv();
  co_return done && *done;
}

// Updates whose askers wait for each commit, from many askers at once.
runtime::Task<bool> acked_updates(meta::MetaClient client, std::uint32_t round, std::uint32_t first,
                                  std::uint32_t count) {
  for (std::uint32_t i = first; i < first + count; ++i) {
    auto r = co_await client.update(hash_for(round, i), state_for(i));
    if (!r) co_return false;
  }
  co_return true;
}

runtime::Task<bool> many_askers(runtime::Runtime* rt, meta::MetaClient client, std::uint32_t round,
                                std::uint32_t askers) {
  auto channel = runtime::channel<bool>(askers);
  for (std::uint32_t a = 0; a < askers; ++a) {
    rt->spawn([](meta::MetaClient c, std::uint32_t r, std::uint32_t first, std::uint32_t n,
                 runtime::Sender<bool> out) -> runtime::Task<void> {
      bool ok = co_await acked_updates(std::move(c), r, first, n);
      co_await out.send(ok);
    }(client, round, a * (kWrites / askers), kWrites / askers, channel.first));
  }
  bool all = true;
  for (std::uint32_t a = 0; a < askers; ++a) {
    auto ok = co_await channel.second.recv();
    all = all && ok && *ok;
  }
  co_return all;
}

struct Actor {
  std::filesystem::path dir = fresh_dir();
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<meta::MetaStore> store;

  explicit Actor(fs::TxnLimits limits) {
    rt = std::move(*runtime::Runtime::build({.workers = 2, .thread_name = "bench"}));
    auto s =
        meta::start_meta_store(dir / "blobs.db", fs::DeleteSet::create({dir / "data", {}}), limits);
    if (!s) std::abort();
    store.emplace(std::move(*s));
  }
  ~Actor() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_UpdatesThroughActorBatched(benchmark::State& state) {
  Actor actor(fs::TxnLimits{});
  std::uint32_t round = 0;
  for (auto _ : state) {
    if (!actor.rt->block_on(send_updates(actor.store->client, round++))) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.counters["updates/s"] =
      benchmark::Counter(double(kWrites) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_UpdatesThroughActorOneCommitEach(benchmark::State& state) {
  fs::TxnLimits limits;
  limits.max_write_ops = 1;
  Actor actor(limits);
  std::uint32_t round = 0;
  for (auto _ : state) {
    if (!actor.rt->block_on(send_updates(actor.store->client, round++))) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.counters["updates/s"] =
      benchmark::Counter(double(kWrites) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_AcknowledgedUpdatesManyAskers(benchmark::State& state) {
  Actor actor(fs::TxnLimits{});
  std::uint32_t round = 0;
  const auto askers = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    if (!actor.rt->block_on(many_askers(actor.rt.get(), actor.store->client, round++, askers))) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.counters["updates/s"] =
      benchmark::Counter(double(kWrites) * state.iterations(), benchmark::Counter::kIsRate);
}

// A raw LMDB environment with the blobs table, as the actor opens it.
struct RawLmdb {
  std::filesystem::path dir = fresh_dir();
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  RawLmdb() {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, std::size_t{1} << 30);
    mdb_env_set_maxdbs(env, 4);
    if (mdb_env_open(env, (dir / "raw.db").c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644) != 0) {
      std::abort();
    }
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "blobs-0", MDB_CREATE, &dbi);
    mdb_txn_commit(txn);
  }
  ~RawLmdb() {
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }
  void put(MDB_txn* txn, std::uint32_t round, std::uint32_t i) {
    Hash h = hash_for(round, i);
    auto bytes = fs::entry_state_to_bytes(state_for(i));
    auto value = bytes->bytes();
    MDB_val k{32, h.bytes.data()};
    MDB_val v{value.size(), const_cast<std::uint8_t*>(value.data())};
    if (mdb_put(txn, dbi, &k, &v, 0) != 0) std::abort();
  }
};

void BM_LmdbCommitPerWrite(benchmark::State& state) {
  RawLmdb db;
  std::uint32_t round = 0;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      MDB_txn* txn;
      mdb_txn_begin(db.env, nullptr, 0, &txn);
      db.put(txn, round, i);
      if (mdb_txn_commit(txn) != 0) std::abort();
    }
    ++round;
  }
  state.counters["updates/s"] =
      benchmark::Counter(double(kWrites) * state.iterations(), benchmark::Counter::kIsRate);
}

// All writes in one transaction and one commit; with the argument 1 each write runs in a child
// transaction of its own (what undoing a single failed command with the engine would cost).
void BM_LmdbOneCommitForAll(benchmark::State& state) {
  RawLmdb db;
  const bool child = state.range(0) != 0;
  std::uint32_t round = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    mdb_txn_begin(db.env, nullptr, 0, &txn);
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      if (child) {
        MDB_txn* nested;
        if (mdb_txn_begin(db.env, txn, 0, &nested) != 0) std::abort();
        db.put(nested, round, i);
        if (mdb_txn_commit(nested) != 0) std::abort();
      } else {
        db.put(txn, round, i);
      }
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
    ++round;
  }
  state.counters["updates/s"] =
      benchmark::Counter(double(kWrites) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_UpdatesThroughActorBatched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdatesThroughActorOneCommitEach)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcknowledgedUpdatesManyAskers)
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LmdbCommitPerWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LmdbOneCommitForAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
