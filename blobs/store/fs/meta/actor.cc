#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <ctime>
#include <functional>
#include <unordered_set>

#include "blobs/store/fs/meta/meta.h"
#include "blobs/util/auto_tag.h"
#include "platform/log/log.h"
#include "platform/log/span.h"
#include "platform/runtime/select.h"

namespace brennoak::blobs::fs::meta {
namespace {

constexpr std::string_view kTarget = "blobs::store::fs::meta";

// The span "tx" a command is handled in: below the span the command was made in when that one
// is active, else a root span whatever is current.
log::Span tx_span(const OpId& op, const MetaCommand& cmd) {
  if (!log::enabled(log::Level::Info, kTarget)) return {};
  const auto& parent = made_in(cmd);
  if (parent.enabled()) {
    return log::Span::child_of(parent, log::Level::Info, kTarget, "tx", {log::field("op", op.to_string())});
  }
  return log::Span::root(log::Level::Info, kTarget, "tx", {log::field("op", op.to_string())});
}
bool trace_on() { return log::enabled(log::Level::Trace, kTarget); }

// The command's trace line, its words made only when they are written.
void trace_command(const MetaCommand& cmd, const OpId& op) {
  if (trace_on()) log::trace(kTarget, command_debug(cmd), {log::field("op", op.to_string())});
}

using SteadyClock = std::chrono::steady_clock;

// A reply held until its batch has committed: called with nothing on success, or with the
// error that kept the batch from committing.
class Pending {
 public:
  Pending() = default;
  template <class F>
  Pending(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(const ActorError* e) {
    if (impl_) std::exchange(impl_, nullptr)->call(e);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(const ActorError* e) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call(const ActorError* e) override { f(e); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

IoError io(const ActorError& e) { return to_io_error(e); }

template <class E>
E as_error(const ActorError& e) {
  if constexpr (std::is_same_v<E, ActorError>) {
    return e;
  } else {
    return io(e);
  }
}

// Replies `value`, or the batch's error when it did not commit.
template <class T, class E>
Pending deliver(Reply<std::expected<T, E>> tx, std::expected<T, E> value) {
  return [tx = std::move(tx), value = std::move(value)](const ActorError* e) mutable {
    if (e) {
      std::move(tx).send(std::unexpected(as_error<E>(*e)));
    } else {
      std::move(tx).send(std::move(value));
    }
  };
}

template <class T, class E>
void answer_error(Reply<std::expected<T, E>>& tx, const ActorError& e) {
  std::move(tx).send(std::unexpected(as_error<E>(e)));
}

// A listing that fails is one error item, never an empty list.
void answer_error(Reply<std::vector<std::expected<TagEntry, IoError>>>& tx, const ActorError& e) {
  std::vector<std::expected<TagEntry, IoError>> failed;
  failed.push_back(std::unexpected(io(e)));
  std::move(tx).send(std::move(failed));
}

// A status the store asked for on its client's own channel hears a failure as its sender dropped.
void answer_error(std::variant<Reply<std::expected<BlobStatusAnswer, IoError>>, Reply<BlobStatusAnswer>>& tx,
                  const ActorError& e) {
  if (auto* full = std::get_if<0>(&tx)) {
    answer_error(*full, e);
  } else {
    auto dropped = std::move(std::get<1>(tx));
  }
}

}  // namespace

// The receiving end of the command channel with room for one held-back command.
struct Inbox {
  explicit Inbox(runtime::Receiver<MetaCommand> r) : rx(std::move(r)) {}
  runtime::Receiver<MetaCommand> rx;
  std::optional<MetaCommand> held;

  // The next command; nothing when the channel ended or the deadline passed.
  runtime::Task<std::optional<MetaCommand>> next(std::optional<SteadyClock::time_point> deadline) {
    if (held) {
      auto c = std::move(*held);
      held.reset();
      co_return c;
    }
    if (!deadline) {
      auto c = co_await rx.recv();
      co_return c;
    }
    auto now = SteadyClock::now();
    if (now >= *deadline) co_return std::nullopt;
    // A queued command needs no timer.
    if (auto ready = rx.try_recv()) co_return std::move(*ready);
    auto r = co_await runtime::recv_timeout(rx, *deadline - now);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }

  // What next() gives when it need not wait, without a coroutine: the held command, else a
  // queued one, or nothing with `late` set once the deadline has passed. Nearly every command is
  // queued when it is asked for, and next()'s frame is a large allocation each time.
  std::optional<MetaCommand> take_now(std::optional<SteadyClock::time_point> deadline,
                                      bool& late) {
    late = false;
    if (held) {
      auto c = std::move(*held);
      held.reset();
      return c;
    }
    if (deadline && SteadyClock::now() >= *deadline) {
      late = true;
      return std::nullopt;
    }
    if (auto ready = rx.try_recv()) return std::move(*ready);
    return std::nullopt;
  }

  // Whether a command can be taken without waiting.
  bool ready() {
    if (held) return true;
    auto c = rx.try_recv();
    if (!c) return false;
    held = std::move(*c);
    return true;
  }
};

class MetaActor {
 public:
  MetaActor(std::shared_ptr<Environment> env, runtime::Receiver<MetaCommand> rx,
            std::shared_ptr<DeleteSet> deletes, TxnLimits limits, MetaSettings settings)
      : env_(std::move(env)),
        inbox_(std::make_shared<Inbox>(std::move(rx))),
        deletes_(std::move(deletes)),
        limits_(limits),
        settings_(std::move(settings)) {}

  std::weak_ptr<Inbox> inbox() const { return inbox_; }

  static runtime::Task<void> run_task(std::unique_ptr<MetaActor> self) {
    auto r = co_await self->run();
    if (!r) log::error(kTarget, "metadata db actor stopped: " + r.error().chain());
    self->close_db();
    self.reset();  // drops the receiver: later sends fail
  }

 private:
  runtime::Task<std::expected<void, ActorError>> run() {
    for (;;) {
      ++op_;
      bool late = false;
      auto cmd = inbox_->take_now(std::nullopt, late);
      if (!cmd) cmd = co_await inbox_->next(std::nullopt);
      if (!cmd) co_return std::expected<void, ActorError>{};
      if (is_top_level(*cmd)) {
        if (handle_top_level(std::move(*cmd), OpId{OpId::Kind::TopLevel, op_})) {
          co_return std::expected<void, ActorError>{};
        }
        continue;
      }
      const bool read = is_read_only(*cmd);
      inbox_->held = std::move(*cmd);
      const OpId op{read ? OpId::Kind::Read : OpId::Kind::Write, op_};
      std::expected<void, ActorError> r;
      if (read) {
        r = co_await read_batch(op);
      } else {
        r = co_await write_batch(op);
      }
      if (!r) co_return r;
    }
  }

  runtime::Task<std::expected<void, ActorError>> read_batch(OpId op) {
    auto snap = begin_snapshot(env_);
    if (!snap) co_return std::unexpected(snap.error());
    const auto deadline = SteadyClock::now() + limits_.max_read_time;
    std::uint64_t count = 0;
    for (;;) {
      bool late = false;
      auto cmd = inbox_->take_now(deadline, late);
      if (!cmd && !late) cmd = co_await inbox_->next(deadline);
      if (!cmd) break;
      if (!is_read_only(*cmd)) {
        inbox_->held = std::move(*cmd);
        break;
      }
      {
        const auto span = tx_span(op, *cmd);
        const auto in_span = span.enter();
        handle_read(*cmd, snap->tables(), op, nullptr);
      }
      if (++count >= limits_.max_read_ops) break;
    }
    co_return std::expected<void, ActorError>{};
  }

  // Sets and updates in a row share one child transaction: a child costs the engine megabytes
  // of lists, made and freed each time. Each one's rows are kept to be written again should a
  // later one of the row leave the shared child unusable (the engine failed in it).
  struct Group {
    struct Row {
      bool set = false;  // a Set, else an Update
      Hash hash;
      SplitEntryState split;
      std::vector<Tables::FileChange> deletes;
    };
    std::optional<WriteTxn> txn;
    std::vector<Row> rows;
    std::vector<Pending> pending;
    void clear() {
      txn.reset();
      rows.clear();
      pending.clear();
    }
  };

  // The open write transaction of a batch and the replies held until it commits.
  struct WriteBatch {
    std::optional<WriteTxn> txn;
    std::vector<Pending> pending;
    Group group;
    // Committed rows, for the reads of what the batch left alone: they need no child of their own.
    std::optional<Snapshot> committed;
    // What the batch's commands changed so far: a read of anything else sees only committed
    // rows, so it is answered at once instead of holding the batch to an early commit.
    std::unordered_set<Hash> written;
    bool tags_written = false;

    bool sees_own_changes(const MetaCommand& cmd) const {
      if (const auto* c = std::get_if<Get>(&cmd)) return written.contains(c->hash);
      if (const auto* c = std::get_if<BlobStatus>(&cmd)) return written.contains(c->hash);
      if (std::holds_alternative<ListTags>(cmd)) return tags_written;
      return true;
    }
    void note_written(const MetaCommand& cmd) {
      if (const auto* c = std::get_if<Update>(&cmd)) {
        written.insert(c->hash);
      } else if (const auto* c = std::get_if<Set>(&cmd)) {
        written.insert(c->hash);
      } else if (const auto* c = std::get_if<BlobDelete>(&cmd)) {
        written.insert(c->hashes.begin(), c->hashes.end());
      } else {
        tags_written = true;
      }
    }
  };

  runtime::Task<std::expected<void, ActorError>> write_batch(OpId op) {
    auto guard = deletes_->begin_write();
    if (!guard) co_return std::unexpected(ActorError::transaction(guard.error().message()));
    // A batch that ended on a full map grows it before the next one begins.
    env_->grow_map_if_needed(std::exchange(map_full_, false));
    WriteBatch batch;
    auto txn = WriteTxn::begin(env_);
    if (!txn) co_return std::unexpected(ActorError::transaction(txn.error().message()));
    batch.txn.emplace(std::move(*txn));
    const auto deadline = SteadyClock::now() + limits_.max_write_time;
    std::uint64_t count = 0;
    for (;;) {
      bool late = false;
      auto cmd = inbox_->take_now(deadline, late);
      if (!cmd && !late) cmd = co_await inbox_->next(deadline);
      if (!cmd) break;
      if (is_top_level(*cmd)) {
        inbox_->held = std::move(*cmd);
        break;
      }
      const bool go_on = handle_in_batch(*cmd, batch, *guard, op);
      if (++count >= limits_.max_write_ops || !go_on) break;
      // Someone waits for this batch and nobody else is queued: commit now.
      if ((!batch.pending.empty() || !batch.group.pending.empty()) && !inbox_->ready()) break;
    }
    close_group(batch, *guard, op);
    batch.committed.reset();
    auto committed = batch.txn->commit();
    if (!committed) {
      auto e = ActorError::commit(committed.error().message());
      for (auto& p : batch.pending) p(&e);
      co_return std::unexpected(e);  // the guard goes: its files are forgotten
    }
    guard->apply();
    for (auto& p : batch.pending) p(nullptr);
    co_return std::expected<void, ActorError>{};
  }

  // Runs one command of a write batch in a child transaction of its own: the command's changes
  // join the batch only when it succeeds, and a failing command aborts just its child, so the
  // batch's other commands are kept. False when the batch should commit now: the engine failed
  // (a full map grows only between transactions).
  bool handle_in_batch(MetaCommand& cmd, WriteBatch& batch, DeleteSet::WriteGuard& guard,
                       OpId op) {
    const auto span = tx_span(op, cmd);
    const auto in_span = span.enter();
    engine_failed_ = false;
    if (is_read_only(cmd) && !batch.sees_own_changes(cmd)) {
      // What the batch left alone reads the same in its transaction as in the committed rows.
      if (!batch.committed) {
        if (auto snap = begin_snapshot(env_)) batch.committed.emplace(std::move(*snap));
      }
      if (batch.committed) {
        handle_read(cmd, batch.committed->tables(), op, nullptr);
        return !engine_failed_;
      }
    }
    if (std::holds_alternative<Set>(cmd) || std::holds_alternative<Update>(cmd)) {
      return write_in_group(cmd, batch, guard, op);
    }
    if (!close_group(batch, guard, op)) return false;
    auto child = begin_child(cmd, batch, op);
    if (!child) return false;
    if (is_read_only(cmd)) {
      // A read of what the batch changed is answered only once that is committed.
      handle_read(cmd, child->tables(), op,
                  batch.sees_own_changes(cmd) ? &batch.pending : nullptr);
      child->abort();
      return !engine_failed_;
    }
    Tables tables = child->tables();
    auto reply = handle_write(cmd, tables, op);
    if (!reply) {
      child->abort();
      return !engine_failed_;
    }
    if (auto merged = child->commit(); !merged) {
      auto e = ActorError::storage(merged.error().message());
      report_failure(cmd, op, e);
      if (*reply) (**reply)(&e);
      return false;
    }
    batch.note_written(cmd);
    if (*reply) batch.pending.push_back(std::move(**reply));
    record_deletes(tables.take_deletes(), guard);
    return true;
  }

  // A child of the batch's transaction for `cmd`; nothing, with the asker told why, when the
  // engine cannot begin one.
  std::optional<WriteTxn> begin_child(MetaCommand& cmd, WriteBatch& batch, OpId op) {
    auto child = WriteTxn::begin(env_, &*batch.txn);
    if (child) return std::move(*child);
    auto e = ActorError::transaction(child.error().message());
    trace_command(cmd, op);
    report_failure(cmd, op, e);
    fail_command(cmd, e);
    return std::nullopt;
  }

  void record_deletes(const std::vector<Tables::FileChange>& changes,
                      DeleteSet::WriteGuard& guard) {
    for (const auto& [entry, keep] : changes) {
      const auto& [hash, kind] = entry;
      if (!(keep ? guard.keep(hash, kind) : guard.add(hash, kind))) {
        log::error(
            kTarget, "could not record a file for deletion",
            {log::field("hash", hash.to_hex()), log::field("kind", blob_file_kind_name(kind))});
      }
    }
  }

  // A Set or an Update in the batch's shared child. A refusal before any write leaves the child
  // as it was; an engine failure may leave it unusable, so the rows before it are written again
  // in a fresh child and the batch ends, as a failure in a child of its own would.
  bool write_in_group(MetaCommand& cmd, WriteBatch& batch, DeleteSet::WriteGuard& guard,
                      OpId op) {
    auto& group = batch.group;
    if (!group.txn) {
      auto child = begin_child(cmd, batch, op);
      if (!child) return false;
      group.txn.emplace(std::move(*child));
    }
    trace_command(cmd, op);
    Group::Row row;
    row.set = std::holds_alternative<Set>(cmd);
    auto& state = row.set ? std::get<Set>(cmd).state : std::get<Update>(cmd).state;
    row.hash = row.set ? std::get<Set>(cmd).hash : std::get<Update>(cmd).hash;
    if (!row.set && trace_on()) {
      log::trace(kTarget,
                 "updating hash " + row.hash.to_hex() + " to " + entry_state_display(state));
    }
    row.split = split_entry_state(std::move(state));
    Tables tables = group.txn->tables();
    auto reply = write_row(cmd, row.split, tables);
    if (!reply) {
      report_failure(cmd, op, reply.error());
      fail_command(cmd, reply.error());
      if (!engine_failed_) return true;
      group.txn.reset();
      if (write_group_again(batch, op)) close_group(batch, guard, op);
      return false;
    }
    batch.note_written(cmd);
    row.deletes = tables.take_deletes();
    group.rows.push_back(std::move(row));
    if (*reply) group.pending.push_back(std::move(**reply));
    return true;
  }

  // The group's rows in a fresh child, after the one they were written in was dropped. False
  // (the group's askers told why) when that fails too.
  bool write_group_again(WriteBatch& batch, OpId op) {
    auto& group = batch.group;
    std::optional<ActorError> failed;
    if (auto child = WriteTxn::begin(env_, &*batch.txn); !child) {
      failed = ActorError::transaction(child.error().message());
    } else {
      group.txn.emplace(std::move(*child));
      for (auto& row : group.rows) {
        Tables tables = group.txn->tables();
        auto again = row.set ? set_row(row.hash, row.split, tables)
                             : update_row(row.hash, row.split, tables);
        if (!again) {
          failed = again.error();
          break;
        }
        row.deletes = tables.take_deletes();
      }
    }
    if (!failed) return true;
    log::warn(kTarget, "metadata commands failed: " + failed->chain(),
              {log::field("op", op.to_string()), log::field("commands", group.rows.size())});
    for (auto& p : group.pending) p(&*failed);
    group.clear();
    return false;
  }

  // Commits the group's child into the batch: its replies join the batch's and its files go to
  // the delete set. False when the child could not commit (its askers are told why).
  bool close_group(WriteBatch& batch, DeleteSet::WriteGuard& guard, OpId op) {
    auto& group = batch.group;
    if (!group.txn) return true;
    auto merged = group.txn->commit();
    if (!merged) {
      auto e = ActorError::storage(merged.error().message());
      log::warn(kTarget, "metadata commands failed: " + e.chain(),
                {log::field("op", op.to_string()), log::field("commands", group.rows.size())});
      for (auto& p : group.pending) p(&e);
      group.clear();
      return false;
    }
    for (const auto& row : group.rows) record_deletes(row.deletes, guard);
    for (auto& p : group.pending) batch.pending.push_back(std::move(p));
    group.clear();
    return true;
  }

  // Top-level commands; true when the actor ends.
  bool handle_top_level(MetaCommand cmd, OpId op) {
    const auto span = tx_span(op, cmd);
    const auto in_span = span.enter();
    trace_command(cmd, op);
    if (auto* c = std::get_if<SyncDb>(&cmd)) {
      std::move(c->tx).send(IoResult{});
      return false;
    }
    if (auto* c = std::get_if<Shutdown>(&cmd)) {
      close_db();
      std::move(c->tx).send(IoResult{});
      return true;
    }
    auto& c = std::get<TakeSnapshot>(cmd);
    std::move(c.tx).send(begin_snapshot(env_));
    return false;
  }

  void close_db() {
    if (!env_) return;
    log::debug(kTarget, "closing database");
    env_.reset();
    log::debug(kTarget, "database closed");
  }

  ActorError storage(const StorageError& e) {
    if (e.code == MDB_MAP_FULL) map_full_ = true;
    engine_failed_ = true;
    return ActorError::storage(e.message());
  }

  // Read commands --------------------------------------------------------------------------

  void give(std::vector<Pending>* pending, Pending p) {
    if (pending) {
      pending->push_back(std::move(p));
    } else {
      p(nullptr);
    }
  }

  void handle_read(MetaCommand& cmd, const TableView& view, OpId op,
                   std::vector<Pending>* pending) {
    trace_command(cmd, op);
    if (auto* c = std::get_if<Get>(&cmd)) {
      auto entry = load_entry(view, c->hash);
      if (!entry) {
        report_failure(cmd, op, entry.error());
        answer_error(c->tx, entry.error());
        return;
      }
      give(pending, deliver(std::move(c->tx), std::move(entry)));
    } else if (auto* c = std::get_if<BlobStatus>(&cmd)) {
      auto status = blob_status(view, c->hash);
      if (!status) {
        report_failure(cmd, op, status.error());
        answer_error(c->tx, status.error());
        return;
      }
      if (auto* plain = std::get_if<Reply<BlobStatusAnswer>>(&c->tx)) {
        give(pending, [tx = std::move(*plain), value = *status](const ActorError* e) mutable {
          if (!e) std::move(tx).send(std::move(value));
        });
      } else {
        give(pending, deliver(std::move(std::get<0>(c->tx)), std::expected<BlobStatusAnswer, IoError>(*status)));
      }
    } else if (auto* c = std::get_if<ListTags>(&cmd)) {
      auto items = list_tags(view, *c);
      give(pending, [tx = std::move(c->tx), items = std::move(items)](const ActorError* e) mutable {
        if (e) {
          answer_error(tx, *e);
        } else {
          std::move(tx).send(std::move(items));
        }
      });
    } else {
      auto& c2 = std::get<ClearProtected>(cmd);
      protected_.clear();
      give(pending, deliver(std::move(c2.tx), IoResult{}));
    }
  }

  std::expected<std::optional<EntryState>, ActorError> load_entry(const TableView& view,
                                                                  const Hash& hash) {
    auto row = view.get(TableId::Blobs, slice(hash));
    if (!row) return std::unexpected(storage(row.error()));
    if (!*row) return std::optional<EntryState>();
    auto state = entry_state_from_bytes(**row);
    if (!state) return std::unexpected(undecodable(hash, state.error()));
    if (auto* c = std::get_if<EntryState::Complete>(&state->value)) {
      if (auto* d = std::get_if<DataLocation::Inline>(&c->data_location.value)) {
        auto bytes = view.get(TableId::InlineData, slice(hash));
        if (!bytes) return std::unexpected(storage(bytes.error()));
        if (!*bytes) {
          return std::unexpected(
              ActorError::inconsistent(hash.to_hex() + " should have inline data but does not"));
        }
        d->bytes.assign((*bytes)->begin(), (*bytes)->end());
      }
      if (auto* o = std::get_if<OutboardLocation::Inline>(&c->outboard_location.value)) {
        auto bytes = view.get(TableId::InlineOutboard, slice(hash));
        if (!bytes) return std::unexpected(storage(bytes.error()));
        if (!*bytes) {
          return std::unexpected(ActorError::inconsistent(
              hash.to_hex() + " should have inline outboard but does not"));
        }
        o->bytes.assign((*bytes)->begin(), (*bytes)->end());
      }
    }
    return std::optional<EntryState>(std::move(*state));
  }

  std::expected<BlobStatusAnswer, ActorError> blob_status(const TableView& view, const Hash& hash) {
    auto row = view.get(TableId::Blobs, slice(hash));
    if (!row) return std::unexpected(storage(row.error()));
    if (!*row) return BlobStatusAnswer{api::BlobNotFound{}};
    auto state = entry_state_from_bytes(**row);
    if (!state) return std::unexpected(undecodable(hash, state.error()));
    if (const auto* p = state->as_partial()) return BlobStatusAnswer{api::BlobPartial{p->size}};
    const auto& data = state->as_complete()->data_location.value;
    if (const auto* o = std::get_if<DataLocation::Owned>(&data)) {
      return BlobStatusAnswer{api::BlobComplete{o->size}};
    }
    if (const auto* e = std::get_if<DataLocation::External>(&data)) {
      return BlobStatusAnswer{api::BlobComplete{e->size}};
    }
    auto bytes = view.get(TableId::InlineData, slice(hash));
    if (!bytes) return std::unexpected(storage(bytes.error()));
    if (!*bytes) return std::unexpected(ActorError::inconsistent(hash.to_hex() + " not found"));
    return BlobStatusAnswer{api::BlobComplete{(*bytes)->size()}};
  }

  std::vector<std::expected<TagEntry, IoError>> list_tags(const TableView& view,
                                                          const ListTags& c) {
    std::vector<std::expected<TagEntry, IoError>> items;
    std::optional<Slice> from, to;
    if (c.from) from = c.from->bytes();
    if (c.to) to = c.to->bytes();
    auto scanned = view.scan(TableId::Tags, from, to, [&](auto row) {
      if (!row) {
        items.push_back(std::unexpected(io(storage(row.error()))));
        return true;
      }
      auto value = hash_and_format_from_table_bytes(row->value);
      Tag name = Tag::from_bytes(row->key);
      if (!value) {
        items.push_back(std::unexpected(
            io(ActorError::inconsistent("tag " + name.to_string() + " holds a damaged value"))));
        return true;
      }
      if ((value->format == BlobFormat::Raw && c.raw) ||
          (value->format == BlobFormat::HashSeq && c.hash_seq)) {
        items.push_back(TagEntry{std::move(name), value->hash, value->format});
      }
      return true;
    });
    // A listing that cannot be read ends with its error, never looks empty.
    if (!scanned) items.push_back(std::unexpected(io(storage(scanned.error()))));
    return items;
  }

  // Write commands -------------------------------------------------------------------------

  // Runs one write command on `tables`: its reply to send once the batch has committed (nothing
  // for an update nobody waits for), or nothing when it failed and was answered with its error.
  std::optional<std::optional<Pending>> handle_write(MetaCommand& cmd, Tables& tables, OpId op) {
    trace_command(cmd, op);
    auto outcome = std::visit(
        [&](auto& c) -> std::expected<std::optional<Pending>, ActorError> {
          return write(c, tables);
        },
        cmd);
    if (!outcome) {
      report_failure(cmd, op, outcome.error());
      fail_command(cmd, outcome.error());
      return std::nullopt;
    }
    return std::move(*outcome);
  }

  void report_failure(const MetaCommand& cmd, OpId op, const ActorError& e) {
    log::warn(kTarget, "metadata command failed: " + e.chain(),
              {log::field("op", op.to_string()), log::field("command", command_debug(cmd))});
  }

  // Answers a command that failed before it handed its reply channel over.
  void fail_command(MetaCommand& cmd, const ActorError& e) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Update>) {
            if (c.tx) answer_error(*c.tx, e);
          } else {
            answer_error(c.tx, e);
          }
        },
        cmd);
  }

  ActorError undecodable(const Hash& hash, const EntryStateError& e) {
    return ActorError::inconsistent(hash.to_hex() + ": " + e.message());
  }

  // Writes the stored form of a loaded state and its inline rows.
  std::expected<void, ActorError> put_state(Tables& t, const Hash& hash,
                                            const SplitEntryState& split,
                                            const EntryState& to_store) {
    auto bytes = entry_state_to_bytes(to_store);
    if (!bytes) return std::unexpected(ActorError::storage(bytes.error().message()));
    if (auto r = t.put(TableId::Blobs, slice(hash), bytes->bytes()); !r) {
      return std::unexpected(storage(r.error()));
    }
    if (split.inline_data) {
      if (auto r = t.put(TableId::InlineData, slice(hash), *split.inline_data); !r) {
        return std::unexpected(storage(r.error()));
      }
    }
    if (split.inline_outboard) {
      if (auto r = t.put(TableId::InlineOutboard, slice(hash), *split.inline_outboard); !r) {
        return std::unexpected(storage(r.error()));
      }
    }
    return {};
  }

  using Outcome = std::expected<std::optional<Pending>, ActorError>;

  template <class C>
  Outcome write(C&, Tables&) {
    return std::unexpected(ActorError::other("not a write command"));
  }

  // A Set's or an Update's rows. Either fails before it writes anything unless the engine fails.
  std::expected<void, ActorError> set_row(const Hash& hash, const SplitEntryState& split,
                                          Tables& t) {
    protected_.insert(hash);
    return put_state(t, hash, split, split.stored);
  }

  std::expected<void, ActorError> update_row(const Hash& hash, const SplitEntryState& split,
                                             Tables& t) {
    protected_.insert(hash);
    auto row = t.get(TableId::Blobs, slice(hash));
    if (!row) return std::unexpected(storage(row.error()));
    EntryState to_store = split.stored;
    if (*row) {
      auto old = entry_state_from_bytes(**row);
      if (!old) return std::unexpected(undecodable(hash, old.error()));
      const bool was_partial = !old->is_complete();
      auto merged = entry_state_union(std::move(*old), split.stored);
      if (!merged) return std::unexpected(merged.error());
      to_store = std::move(*merged);
      if (was_partial && to_store.is_complete()) {
        // The partial blob's files that the complete entry does not name are garbage now: a
        // blob that completed inline keeps nothing in the data folder.
        const auto& done = *to_store.as_complete();
        if (!std::holds_alternative<DataLocation::Owned>(done.data_location.value)) {
          t.schedule_delete(hash, BlobFileKind::Data);
        }
        if (!std::holds_alternative<OutboardLocation::Owned>(done.outboard_location.value)) {
          t.schedule_delete(hash, BlobFileKind::Outboard);
        }
        t.schedule_delete(hash, BlobFileKind::Sizes);
        t.schedule_delete(hash, BlobFileKind::Bitfield);
      }
    }
    if (const auto* done = to_store.as_complete()) {
      // The files the entry names were placed before this update: a delete recorded earlier in
      // this transaction (a forced delete racing the import) must not take them away.
      if (std::holds_alternative<DataLocation::Owned>(done->data_location.value)) {
        t.keep_file(hash, BlobFileKind::Data);
      }
      if (std::holds_alternative<OutboardLocation::Owned>(done->outboard_location.value)) {
        t.keep_file(hash, BlobFileKind::Outboard);
      }
    }
    return put_state(t, hash, split, to_store);
  }

  // A Set's or an Update's rows from its state, split as stored; its reply once committed.
  Outcome write_row(MetaCommand& cmd, const SplitEntryState& split, Tables& t) {
    if (auto* c = std::get_if<Set>(&cmd)) {
      if (auto r = set_row(c->hash, split, t); !r) return std::unexpected(r.error());
      return std::optional<Pending>(deliver(std::move(c->tx), MetaResult{}));
    }
    auto& c = std::get<Update>(cmd);
    if (auto r = update_row(c.hash, split, t); !r) return std::unexpected(r.error());
    if (!c.tx) return std::optional<Pending>();
    return std::optional<Pending>(deliver(std::move(*c.tx), MetaResult{}));
  }

  Outcome write(BlobDelete& c, Tables& t) {
    for (const auto& hash : c.hashes) {
      if (!c.force && !protected_.empty() && protected_.contains(hash)) {
        if (trace_on()) log::trace(kTarget, "delete " + hash.to_hex() + ": skip (protected)");
        continue;
      }
      auto row = t.get(TableId::Blobs, slice(hash));
      if (!row) return std::unexpected(storage(row.error()));
      if (!*row) continue;
      auto state = entry_state_from_bytes(**row);
      if (!state) return std::unexpected(undecodable(hash, state.error()));
      if (auto r = t.del(TableId::Blobs, slice(hash)); !r)
        return std::unexpected(storage(r.error()));
      if (!state->is_complete()) {
        if (trace_on()) {
          log::trace(kTarget, "delete " + hash.to_hex() + ": currently partial. will be deleted.");
        }
        for (auto kind : {BlobFileKind::Outboard, BlobFileKind::Data, BlobFileKind::Sizes,
                          BlobFileKind::Bitfield}) {
          t.schedule_delete(hash, kind);
        }
        continue;
      }
      if (trace_on()) {
        log::trace(kTarget, "delete " + hash.to_hex() + ": currently complete. will be deleted.");
      }
      const auto& complete = *state->as_complete();
      if (std::holds_alternative<DataLocation::Inline>(complete.data_location.value)) {
        if (auto r = t.del(TableId::InlineData, slice(hash)); !r) {
          return std::unexpected(storage(r.error()));
        }
      } else if (std::holds_alternative<DataLocation::Owned>(complete.data_location.value)) {
        t.schedule_delete(hash, BlobFileKind::Data);
      }
      if (std::holds_alternative<OutboardLocation::Inline>(complete.outboard_location.value)) {
        if (auto r = t.del(TableId::InlineOutboard, slice(hash)); !r) {
          return std::unexpected(storage(r.error()));
        }
      } else if (std::holds_alternative<OutboardLocation::Owned>(
                     complete.outboard_location.value)) {
        t.schedule_delete(hash, BlobFileKind::Outboard);
      }
    }
    return std::optional<Pending>(deliver(std::move(c.tx), IoResult{}));
  }

  // Names the engine cannot store are refused before anything changes.
  std::optional<IoError> refuse_name(const Tag& name) const {
    if (name.empty()) {
      return IoError::custom(IoKind::Other, "an empty tag name cannot be stored");
    }
    if (name.size() > env_->max_key_size()) {
      return IoError::custom(IoKind::Other, "tag name of " + std::to_string(name.size()) +
                                                " bytes is longer than the " +
                                                std::to_string(env_->max_key_size()) +
                                                " bytes allowed");
    }
    return std::nullopt;
  }

  Outcome write(SetTag& c, Tables& t) {
    if (auto refused = refuse_name(c.name)) {
      return std::optional<Pending>(deliver(std::move(c.tx), IoResult(std::unexpected(*refused))));
    }
    auto value = hash_and_format_to_table_bytes(c.value);
    if (auto r = t.put(TableId::Tags, c.name.bytes(), value); !r) {
      return std::unexpected(storage(r.error()));
    }
    return std::optional<Pending>(deliver(std::move(c.tx), IoResult{}));
  }

  Outcome write(DeleteTags& c, Tables& t) {
    std::optional<Slice> from, to;
    if (c.from) from = c.from->bytes();
    if (c.to) to = c.to->bytes();
    std::vector<std::vector<std::uint8_t>> names;
    std::optional<StorageError> failed;
    auto scanned = t.scan(TableId::Tags, from, to, [&](auto row) {
      if (!row) {
        failed = row.error();
        return false;
      }
      names.emplace_back(row->key.begin(), row->key.end());
      return true;
    });
    if (!scanned) return std::unexpected(storage(scanned.error()));
    if (failed) return std::unexpected(storage(*failed));
    for (const auto& name : names) {
      if (auto r = t.del(TableId::Tags, name); !r) return std::unexpected(storage(r.error()));
    }
    return std::optional<Pending>(
        deliver(std::move(c.tx), std::expected<std::uint64_t, IoError>(names.size())));
  }

  Outcome write(RenameTag& c, Tables& t) {
    if (auto refused = refuse_name(c.to)) {
      return std::optional<Pending>(deliver(std::move(c.tx), IoResult(std::unexpected(*refused))));
    }
    auto row = t.get(TableId::Tags, c.from.bytes());
    if (!row) return std::unexpected(storage(row.error()));
    if (!*row) {
      return std::optional<Pending>(
          deliver(std::move(c.tx),
                  IoResult(std::unexpected(IoError::custom(IoKind::NotFound, "tag not found")))));
    }
    auto value = hash_and_format_from_table_bytes(**row);
    if (!value) {
      return std::unexpected(
          ActorError::inconsistent("tag " + c.from.to_string() + " holds a damaged value"));
    }
    if (auto r = t.del(TableId::Tags, c.from.bytes()); !r)
      return std::unexpected(storage(r.error()));
    auto bytes = hash_and_format_to_table_bytes(*value);
    if (auto r = t.put(TableId::Tags, c.to.bytes(), bytes); !r) {
      return std::unexpected(storage(r.error()));
    }
    return std::optional<Pending>(deliver(std::move(c.tx), IoResult{}));
  }

  Outcome write(CreateTag& c, Tables& t) {
    const std::string base = auto_tag_base(settings_.clock());
    // Names taken earlier in this batch count: the lookup sees the batch's changes.
    auto found = free_tag_name(
        base, [&](const std::string& candidate) -> std::expected<bool, StorageError> {
          auto row = t.get(TableId::Tags, slice(candidate));
          if (!row) return std::unexpected(row.error());
          return row->has_value();
        });
    if (!found) {
      engine_failed_ = true;
      return std::unexpected(found.error());
    }
    const std::string& name = *found;
    auto value = hash_and_format_to_table_bytes(c.value);
    if (auto r = t.put(TableId::Tags, slice(name), value); !r) {
      return std::unexpected(storage(r.error()));
    }
    return std::optional<Pending>(deliver(std::move(c.tx), std::expected<Tag, IoError>(Tag(name))));
  }

  std::shared_ptr<Environment> env_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<DeleteSet> deletes_;
  TxnLimits limits_;
  MetaSettings settings_;
  std::unordered_set<Hash> protected_;
  std::uint64_t op_ = 0;
  bool map_full_ = false;
  bool engine_failed_ = false;
};

// State and thread ---------------------------------------------------------------------------

MetaActorState::MetaActorState(std::unique_ptr<MetaActor> actor, bool blobs_table_empty)
    : actor_(std::move(actor)), blobs_table_empty_(blobs_table_empty) {}
MetaActorState::~MetaActorState() = default;

std::expected<std::unique_ptr<MetaActorState>, ActorError> open_meta_db(
    const std::filesystem::path& path, runtime::Receiver<MetaCommand> commands,
    std::shared_ptr<DeleteSet> delete_set, TxnLimits limits, MetaSettings settings) {
  auto env = open_environment(path, *delete_set, settings.env);
  if (!env) return std::unexpected(env.error());
  // Looked at before the actor starts: nothing can have written a row yet. An unreadable table
  // counts as holding rows.
  bool empty = false;
  if (auto snap = begin_snapshot(*env)) {
    bool any = false;
    auto scanned = snap->tables().scan(TableId::Blobs, std::nullopt, std::nullopt, [&](auto) {
      any = true;
      return false;
    });
    empty = scanned && !any;
  }
  return std::unique_ptr<MetaActorState>(new MetaActorState(
      std::make_unique<MetaActor>(std::move(*env), std::move(commands), std::move(delete_set),
                                  limits, std::move(settings)),
      empty));
}

struct MetaActorThread::Shared {
  asio::io_context ctx{1};
  std::promise<void> done_promise;
  std::shared_future<void> done = done_promise.get_future().share();
  std::weak_ptr<Inbox> inbox;
  std::thread thread;
};

MetaActorThread MetaActorThread::start(std::unique_ptr<MetaActorState> state) {
  MetaActorThread t;
  t.shared_ = std::make_shared<Shared>();
  auto actor = std::move(state->actor_);
  t.shared_->inbox = actor->inbox();
  t.shared_->thread = std::thread([shared = t.shared_, actor = std::move(actor)]() mutable {
    pthread_setname_np(pthread_self(), "blobs-meta");
    auto work = asio::make_work_guard(shared->ctx);
    asio::co_spawn(shared->ctx, MetaActor::run_task(std::move(actor)),
                   [&work](std::exception_ptr e) {
                     if (e) log::error(kTarget, "metadata db actor stopped: unexpected exception");
                     work.reset();
                   });
    shared->ctx.run();
    shared->done_promise.set_value();
  });
  return t;
}

MetaActorThread::~MetaActorThread() {
  if (shared_ && shared_->thread.joinable()) close(std::chrono::seconds(10));
}

bool MetaActorThread::close(std::chrono::steady_clock::duration limit) {
  if (!shared_ || !shared_->thread.joinable()) return true;
  asio::post(shared_->ctx, [inbox = shared_->inbox] {
    if (auto in = inbox.lock()) in->rx.close();
  });
  if (shared_->done.wait_for(limit) == std::future_status::ready) {
    shared_->thread.join();
    return true;
  }
  log::error(kTarget, "metadata db actor did not stop in time");
  shared_->thread.detach();
  return false;
}

bool MetaActorThread::join(std::chrono::steady_clock::duration limit) {
  if (!shared_ || !shared_->thread.joinable()) return true;
  if (shared_->done.wait_for(limit) != std::future_status::ready) return false;
  shared_->thread.join();
  return true;
}

std::expected<MetaStore, ActorError> start_meta_store(const std::filesystem::path& db_path,
                                                      std::shared_ptr<DeleteSet> delete_set,
                                                      TxnLimits limits, MetaSettings settings) {
  auto [tx, rx] = runtime::channel<MetaCommand>(kMetaChannelCapacity);
  auto state =
      open_meta_db(db_path, std::move(rx), std::move(delete_set), limits, std::move(settings));
  if (!state) return std::unexpected(state.error());
  auto unrecorded = std::make_shared<UnrecordedHashes>((*state)->blobs_table_empty());
  return MetaStore{MetaClient(std::move(tx), std::move(unrecorded)),
                   MetaActorThread::start(std::move(*state))};
}

}  // namespace brennoak::blobs::fs::meta
