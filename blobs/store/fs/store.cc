// The store's load, its main actor (request dispatch, task commands, task ends, entity
// notifications) and its stop.
#include "blobs/store/fs/store.h"

#include <pthread.h>

#include <asio/detached.hpp>
#include <atomic>
#include <latch>
#include <thread>

#include "blobs/store/fs/context.h"
#include "blobs/util/temp_tag.h"
#include "platform/log/log.h"
#include "platform/log/span.h"
#include "platform/runtime/in_span.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

namespace brennoak::blobs::fs {
namespace {

using namespace api;
using runtime::Task;

constexpr std::string_view kTarget = "blobs::store::fs";
constexpr std::size_t kRequestCapacity = 100;
// Filled by running batches with ClearScope and by finished imports with FinishImport. A sender
// that finds 100 commands queued waits until the main actor takes one.
constexpr std::size_t kTaskCommandCapacity = 100;
// How long per-hash work may go on after the store stopped taking requests.
constexpr auto kCutAfter = std::chrono::seconds(5);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Guards log lines whose text is costly to build, so that debug strings are not made when the
// level is off.
bool trace_on() { return log::enabled(log::Level::Trace, kTarget); }

// Shared by every store of the process and not reset, so a second store's threads go on counting
// where the first one's ended.
std::atomic<std::uint64_t> g_thread_number{0};

// Gives every thread of a new runtime its process-wide name: each job holds its thread until all
// have arrived, so each lands on a thread of its own.
class NameJob final : public runtime::detail::BlockingJob {
 public:
  explicit NameJob(std::shared_ptr<std::latch> latch) : latch_(std::move(latch)) {}
  // Waiting after the naming is what spreads the jobs: a thread blocked here cannot pick up a
  // second job and be named twice while another stays unnamed.
  void run() override {
    name_store_thread();
    latch_->arrive_and_wait();
  }
  // A job discarded without running still counts, but does not wait, so the threads already
  // blocked in the latch are released.
  void drop() override { latch_->count_down(); }
  static void name_store_thread() {
    std::string name = "blobs-store-" + std::to_string(g_thread_number.fetch_add(1));
    // Linux takes at most 15 characters and refuses longer names outright. The prefix uses 12, so
    // numbers up to 999 fit whole, and number 1000 is cut to "blobs-store-100".
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
  }

 private:
  std::shared_ptr<std::latch> latch_;
};

// Blocks the caller until all threads are named, so it has to run on a thread outside `rt` and
// before other work occupies the runtime. `blocking_threads` must equal the size of the blocking
// pool: a larger number would queue a job that no free thread can take, and the latch would not
// open.
void name_threads(runtime::Runtime& rt, std::size_t blocking_threads) {
  std::size_t workers = rt.worker_count();
  // Shared: the last thread may still be inside the latch when the waiter here goes on.
  auto latch =
      std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers + blocking_threads));
  for (std::size_t i = 0; i < workers; ++i) {
    asio::post(rt.executor(), [latch] {
      NameJob::name_store_thread();
      latch->arrive_and_wait();
    });
  }
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    rt.blocking_pool().post(std::make_unique<NameJob>(latch));
  }
  // The caller only waits and is not counted: with 4 workers and 1 blocking thread the latch
  // starts at 5, one for each job.
  latch->wait();
}

using TaskSet = runtime::TaskSet<void>;
using Manager = entity_manager::EntityManager<FsEntity>;

// State of the main loop. Once main_actor_run has started, its strand alone touches these fields,
// so they carry no lock; what tasks need is passed to them or reached through `context`. Several
// members are optional or pointers because the stop releases them one by one, in a fixed order.
struct MainActor {
  // The runtime this very actor runs on. It is empty until fs_store_load fills it in, and must be
  // moved out before the actor is destroyed on a store thread.
  std::unique_ptr<runtime::Runtime> runtime;
  std::optional<meta::MetaActorThread> meta_thread;
  std::shared_ptr<StoreStopped> stopped;
  // Dropping the set cancels every task still running.
  std::optional<TaskSet> tasks;
  std::unique_ptr<Manager> entities;
  std::optional<entity_manager::NotificationReceiver<FsEntity>> notification_rx;
  // Clients waiting for idleness. They are answered together when is_idle turns true; a stop
  // clears the list, which drops their channels unanswered.
  std::vector<Oneshot<std::monostate>> idle_waiters;
  std::shared_ptr<StoreContext> context;
  std::optional<ItemReceiver<Command>> requests;
  std::optional<runtime::Receiver<TaskCommand>> task_rx;
  // Turns false once the channel is seen disconnected. From then on polling and waiting leave the
  // channel out.
  bool task_rx_open = true;
  TempTags temp_tags;
};

// No task runs and no task command waits: a batch's task ends right after it sent its
// ClearScope, and the store is idle only once that is handled.
bool is_idle(const MainActor& a) {
  // Entity runs count as well, since spawn_entity puts them into the same set. Requests still
  // queued in the request channel do not count.
  return a.tasks->empty() && (!a.task_rx_open || a.task_rx->is_empty());
}

// ---- Tasks of the dispatch ----

Task<void> list_task(meta::Snapshot snapshot, ItemSender<std::expected<Hash, IoError>> out) {
  // The producer runs detached and fills this channel of 32, while this task forwards to the
  // client. The forwarding is what the task set sees: it ends when the producer closes its side or
  // the client goes away, and leaving the loop drops `rx`, which closes the channel for the
  // producer.
  auto [tx, rx] = runtime::channel<std::expected<Hash, IoError>>(32);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, meta::list_blobs_task(std::move(snapshot), std::move(tx)), asio::detached);
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    bool sent = co_await out.send(std::move(*item));
    if (!sent) break;
  }
}

// Serves one client batch. The client first gets the scope's id, then its updates are read until
// it closes its side. Every path through the function reaches the ClearScope at the end, also when
// the client was gone before the id could be delivered.
Task<void> run_batch(std::uint64_t id, std::shared_ptr<TempTagScope> scope,
                     Oneshot<std::uint64_t> tx, ItemReceiver<BatchUpdate> rx,
                     runtime::Sender<TaskCommand> task_tx) {
  log::trace(kTarget, "created scope " + std::to_string(id));
  if (!std::move(tx).send(id)) {
    log::error(kTarget,
               "batch failed: " + IoError::custom(IoKind::BrokenPipe, "receiver gone").message());
  } else {
    for (;;) {
      auto update = co_await rx.recv();
      if (!update) break;
      if (auto* drop = std::get_if<BatchDrop>(&*update)) scope->drop(drop->value);
    }
  }
  // The task gives up its own share of the scope before it asks the main actor to end it, so it
  // holds no reference by the time end_scope runs.
  scope.reset();
  TaskCommand clear = ClearScope{id};
  co_await task_tx.send(std::move(clear));
}

// The metadata actor answers a status on the client's own channel. Made outside the coroutine:
// GCC 12 miscompiles an aggregate temporary holding a converted member inside one.
meta::MetaCommand status_command(const Hash& hash, Oneshot<BlobStatus> tx) {
  return meta::BlobStatus{hash, std::move(tx)};
}

Task<void> bridge_shutdown(runtime::OneshotReceiver<std::expected<void, IoError>> rx,
                           Oneshot<std::monostate> tx) {
  // Two layers can fail: no reply at all when the metadata actor dropped the channel, or a reply
  // holding an error. In both cases `tx` is dropped unsent and the client sees its channel close
  // instead of a success.
  auto reply = co_await rx.recv();
  if (reply && *reply) std::move(tx).send(std::monostate{});
}

// Waits for room in a full progress channel as a task of its own, so a slow client does not hold
// up the main loop. It owns the sender and the item, because the handler that spawned it has
// returned by then.
Task<void> send_final(ItemSender<AddProgressItem> tx, AddProgressItem item) {
  co_await tx.send(std::move(item));
}

// Takes the latch by shared pointer: the main actor may release its context before the five
// seconds are over.
Task<void> cut_later(std::shared_ptr<Latch> cut) {
  co_await runtime::sleep_for(kCutAfter);
  cut->set();
}

// ---- The main actor ----

void note_task_end(const TaskSet::Result& result) {
  // A failed task ends alone. Its error is logged here and the main loop goes on.
  if (result) return;
  if (result.error().kind == runtime::TaskError::Kind::Cancelled) {
    log::trace(kTarget, "task cancelled: " + result.error().reason);
  } else {
    log::error(kTarget, "task failed: " + result.error().reason);
  }
}

// The span an import task runs in, below the one current where the request is dispatched.
log::Span import_span(std::string_view name, std::initializer_list<log::Field> fields) {
  return log::Span::make(log::Level::Info, "blobs::store::fs::import", name, fields);
}

// For work outside the task set: it does not delay idleness, and the stop does not join it.
void spawn_detached(MainActor& a, Task<void> task) {
  asio::co_spawn(a.runtime->executor(), std::move(task), asio::detached);
}

// The manager answers with a run only when there is a task to start. Putting it into the task set,
// on the strand that came with it, makes it count for is_idle and lets the stop wait for it.
// Without a run nothing is left to do here.
Task<void> spawn_entity(MainActor& a, Hash hash, TaskFn task_fn) {
  auto run = co_await a.entities->spawn(hash, std::move(task_fn));
  if (run) a.tasks->spawn(std::move(run->task), std::move(run->strand));
}

Task<void> send_meta(MainActor& a, meta::MetaCommand command) {
  // A stopped metadata actor drops the command with its reply channel: the client sees it close.
  (void)co_await a.context->meta.send(std::move(command));
}

// Dispatches on the position of the message in the Command variant, so the case numbers must
// follow the order of its alternatives. If the two drift apart, std::get throws
// bad_variant_access. The main loop awaits this function, so long work belongs in a spawned task.
Task<void> handle_command(MainActor& a, Command command) {
  if (trace_on()) log::trace(kTarget, debug_string(command));
  switch (command.index()) {
    case 0: {  // ListMsg
      auto& m = std::get<ListMsg>(command);
      auto [tx, rx] = runtime::oneshot<std::expected<meta::Snapshot, meta::ActorError>>();
      // The snapshot is awaited here, before the next request is handled; only the sending of the
      // items moves into a task.
      meta::MetaCommand take = meta::TakeSnapshot{std::move(tx)};
      auto sent = co_await a.context->meta.send(std::move(take));
      if (!sent) co_return;  // "send snapshot": the listing ends empty
      auto snapshot = co_await rx.recv();
      if (!snapshot || !*snapshot) co_return;  // "receive snapshot"
      a.tasks->spawn(list_task(std::move(**snapshot), std::move(m.tx)));
      co_return;
    }
    case 1: {  // BatchMsg
      auto& m = std::get<BatchMsg>(command);
      auto [id, scope] = a.temp_tags.create_scope();
      a.tasks->spawn(
          run_batch(id, std::move(scope), std::move(m.tx), std::move(m.rx), a.context->task_tx));
      co_return;
    }
    case 2: {
      // The client's reply channel travels inside the metadata command, so the metadata actor
      // answers the client directly and the main loop does not wait for the result. The tag
      // requests and SyncDb below work the same way.
      auto& m = std::get<BlobDeleteMsg>(command);
      meta::MetaCommand c =
          meta::BlobDelete{std::move(m.inner.hashes), m.inner.force, std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 3: {
      auto& m = std::get<ImportBaoMsg>(command);
      // Copied out first: the order in which call arguments are evaluated is not fixed, so reading
      // the hash in the same call that moves `m` could read a moved-from message. The other
      // per-hash cases do the same.
      Hash h = m.inner.hash;
      co_await spawn_entity(a, h, import_bao_task(std::move(m)));
      co_return;
    }
    case 4: {
      auto& m = std::get<ExportBaoMsg>(command);
      Hash h = m.inner.hash;
      co_await spawn_entity(a, h, export_bao_task(std::move(m)));
      co_return;
    }
    case 5: {
      auto& m = std::get<ExportRangesMsg>(command);
      Hash h = m.inner.hash;
      co_await spawn_entity(a, h, export_ranges_task(std::move(m)));
      co_return;
    }
    case 6: {
      auto& m = std::get<ObserveMsg>(command);
      Hash h = m.inner.hash;
      co_await spawn_entity(a, h, observe_task(std::move(m)));
      co_return;
    }
    case 7: {
      auto& m = std::get<BlobStatusMsg>(command);
      if (m.inner.hash == empty_hash()) {
        // Empty content is always there, without an entry, as its loads and exports say.
        std::move(m.tx).send(BlobStatus(BlobComplete{0}));
        co_return;
      }
      // A shortcut for hashes already known to be absent. A false answer proves nothing, so those
      // requests go on to the metadata actor.
      if (a.context->meta.known_absent(m.inner.hash)) {
        std::move(m.tx).send(BlobStatus(BlobNotFound{}));
        co_return;
      }
      meta::MetaCommand c = status_command(m.inner.hash, std::move(m.tx));
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 8: {
      auto& m = std::get<ImportBytesMsg>(command);
      // Imports start as plain tasks, not under an entity. The entity comes in when
      // handle_task_command receives a FinishImport with the hash. The span is made first because
      // it reads the data size before `m` is moved.
      auto span = import_span("import_bytes", {log::field("data", m.inner.data.size())});
      auto task = runtime::in_span(std::move(span), import_bytes(std::move(m), a.context));
      a.tasks->spawn(std::move(task));
      co_return;
    }
    case 9: {
      auto& m = std::get<ImportByteStreamMsg>(command);
      auto span = import_span("import_byte_stream", {});
      auto task = runtime::in_span(std::move(span), import_byte_stream(std::move(m), a.context));
      a.tasks->spawn(std::move(task));
      co_return;
    }
    case 10: {
      auto& m = std::get<ImportPathMsg>(command);
      auto span = import_span("import_path", {log::field("path", fmt::format("{:?}", m.inner.path))});
      auto task = runtime::in_span(std::move(span), import_path(std::move(m), a.context));
      a.tasks->spawn(std::move(task));
      co_return;
    }
    case 11: {
      auto& m = std::get<ExportPathMsg>(command);
      Hash h = m.inner.hash;
      co_await spawn_entity(a, h, export_path_task(std::move(m)));
      co_return;
    }
    case 12: {
      auto& m = std::get<ListTagsMsg>(command);
      meta::MetaCommand c = meta::ListTags{std::move(m.inner.from), std::move(m.inner.to),
                                           m.inner.raw, m.inner.hash_seq, std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 13: {
      auto& m = std::get<SetTagMsg>(command);
      meta::MetaCommand c = meta::SetTag{std::move(m.inner.name), m.inner.value, std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 14: {
      auto& m = std::get<DeleteTagsMsg>(command);
      meta::MetaCommand c =
          meta::DeleteTags{std::move(m.inner.from), std::move(m.inner.to), std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 15: {
      auto& m = std::get<RenameTagMsg>(command);
      meta::MetaCommand c =
          meta::RenameTag{std::move(m.inner.from), std::move(m.inner.to), std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 16: {
      auto& m = std::get<CreateTagMsg>(command);
      meta::MetaCommand c = meta::CreateTag{m.inner.value, std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 17: {
      auto& m = std::get<ListTempTagsMsg>(command);
      // Temporary tags live in the main actor, so they are listed and created right here, without
      // the metadata actor.
      std::move(m.tx).send(a.temp_tags.list());
      co_return;
    }
    case 18: {
      auto& m = std::get<CreateTempTagMsg>(command);
      std::move(m.tx).send(a.temp_tags.create(m.inner.scope, m.inner.value));
      co_return;
    }
    case 19: {
      auto& m = std::get<SyncDbMsg>(command);
      meta::MetaCommand c = meta::SyncDb{std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
    case 20: {
      auto& m = std::get<WaitIdleMsg>(command);
      // The request being handled is not a task and so does not stand in its own way. If anything
      // else runs, the reply channel is kept until answer_idle_waiters finds the store idle.
      if (is_idle(a)) {
        std::move(m.tx).send(std::monostate{});
      } else {
        a.idle_waiters.push_back(std::move(m.tx));
      }
      co_return;
    }
    case 21: {
      auto& m = std::get<ShutdownMsg>(command);
      // Sets the latch, then asks the metadata actor to shut down. The main loop itself goes on:
      // it ends only when the request channel has ended. The reply is bridged by a detached task,
      // so this handler does not wait for it.
      a.context->shut_down->set();
      auto [tx, rx] = runtime::oneshot<std::expected<void, IoError>>();
      meta::MetaCommand c = meta::Shutdown{std::move(tx)};
      co_await send_meta(a, std::move(c));
      spawn_detached(a, bridge_shutdown(std::move(rx), std::move(m.tx)));
      co_return;
    }
    // Takes the one alternative left, ClearProtectedMsg. A message type added to Command needs its
    // own case above, or std::get throws here.
    default: {
      auto& m = std::get<ClearProtectedMsg>(command);
      meta::MetaCommand c = meta::ClearProtected{std::move(m.tx)};
      co_await send_meta(a, std::move(c));
      co_return;
    }
  }
}

Task<void> handle_task_command(MainActor& a, TaskCommand command) {
  if (auto* clear = std::get_if<ClearScope>(&command)) {
    log::trace(kTarget, "ClearScope { scope: " + std::to_string(clear->scope) + " }");
    a.temp_tags.end_scope(clear->scope);
    co_return;
  }
  auto& finish = std::get<FinishImport>(command);
  if (trace_on()) {
    // Entered only around what runs before the next suspension: entering is per thread.
    const auto in_import = finish.span.enter();
    log::trace(kTarget, "FinishImport { hash: " + finish.entry.hash.to_hex() +
                            ", source: " + finish.entry.source.debug_string() + " }");
  }
  HashAndFormat value{finish.entry.hash, finish.entry.format};
  if (finish.entry.hash == empty_hash()) {
    // The empty blob needs no storage and no protection.
    TempTag tag(value, std::weak_ptr<TempTagScope>());
    AddProgressItem done(AddDone{std::move(tag)});
    // The main loop must not wait for a client, so the send is only tried. If the channel is full,
    // the item comes back inside the error and a task delivers it; if the client is gone, the item
    // is dropped.
    auto sent = finish.tx.try_send(std::move(done));
    if (!sent && sent.error().kind == runtime::TrySendFailure::Full) {
      a.tasks->spawn(send_final(std::move(finish.tx), std::move(sent.error().value)));
    }
    co_return;
  }
  // Made before the entity's task is spawned and then moved into it, so the blob is already tagged
  // while its import is being finished.
  TempTag tag = a.temp_tags.create(finish.entry.scope, value);
  Hash h = finish.entry.hash;
  co_await spawn_entity(a, h, finish_import_task(std::move(finish), std::move(tag)));
}

void answer_idle_waiters(MainActor& a) {
  // Called after a task end and after a task command, the two events that can make the store idle.
  if (!is_idle(a)) return;
  // The list is taken out before anyone is answered, and cleared because a moved-from vector has
  // no guaranteed content.
  auto waiters = std::move(a.idle_waiters);
  a.idle_waiters.clear();
  for (auto& w : waiters) std::move(w).send(std::monostate{});
}

void on_task_end(MainActor& a, std::optional<TaskSet::Result> ended) {
  if (!ended) return;
  note_task_end(*ended);
  answer_idle_waiters(a);
}

// Waits until one of the loop's sources may have something; poll_once takes it. An empty task
// set is left out: it would answer at once, and only the other sources can add to it.
Task<void> wait_any(MainActor& a) {
  // Read once before the wait. It cannot go stale, because tasks are added only by the main loop,
  // which is suspended here.
  const bool tasks = !a.tasks->empty();
  auto& notes = *a.notification_rx;
  auto& requests = *a.requests;
  // A disconnected channel would count as ready at once and make the main loop spin, so it is
  // waited on only while open.
  if (a.task_rx_open && tasks) {
    co_await runtime::ready_any(notes, requests, *a.task_rx, *a.tasks);
  } else if (a.task_rx_open) {
    co_await runtime::ready_any(notes, requests, *a.task_rx);
  } else if (tasks) {
    co_await runtime::ready_any(notes, requests, *a.tasks);
  } else {
    co_await runtime::ready_any(notes, requests);
  }
}

// One iteration's source, tried from a random start: 0 notifications, 1 requests, 2 task
// commands, 3 task ends. Answers false once the request channel has ended.
Task<std::optional<bool>> poll_once(MainActor& a) {
  // The random start keeps a busy source from starving the others. Starting at 2, the order is
  // task commands, task ends, notifications, requests. The first source with an item is served and
  // ends the call; a `break` below leaves only the switch and moves on to the next source.
  unsigned start = runtime::detail::random_below(4);
  for (unsigned k = 0; k < 4; ++k) {
    switch ((start + k) % 4) {
      case 0: {
        auto note = a.notification_rx->try_recv();
        if (!note) break;
        // A notification can lead to a further run for its entity, which joins the task set just
        // as in spawn_entity.
        auto run = a.entities->tick(std::move(*note));
        if (run) a.tasks->spawn(std::move(run->task), std::move(run->strand));
        co_return true;
      }
      case 1: {
        auto request = a.requests->try_recv();
        if (!request) {
          // False ends the main loop, unlike the empty answer at the bottom, which only means that
          // nothing was ready.
          if (request.error() == runtime::TryRecvError::Disconnected) co_return false;
          break;
        }
        // The client's span is copied out before the request is moved into the handler, so the
        // handling is logged under the client's own span.
        log::Span client_span = std::visit([](const auto& m) { return m.span; }, *request);
        auto handling = runtime::in_span(std::move(client_span), handle_command(a, std::move(*request)));
        co_await std::move(handling);
        co_return true;
      }
      case 2: {
        if (!a.task_rx_open) break;
        auto command = a.task_rx->try_recv();
        if (!command) {
          if (command.error() == runtime::TryRecvError::Disconnected) a.task_rx_open = false;
          break;
        }
        co_await handle_task_command(a, std::move(*command));
        // A batch's task can end while its ClearScope is still queued. on_task_end then finds the
        // store not idle, and without this call the waiters would miss the moment the queue
        // empties.
        answer_idle_waiters(a);
        co_return true;
      }
      default: {
        auto ended = a.tasks->try_join_next();
        if (!ended) break;
        on_task_end(a, std::move(ended));
        co_return true;
      }
    }
  }
  co_return std::nullopt;
}

// Stops the workers and the metadata actor, and tells whoever waits. Never on a store thread:
// a runtime cannot join its own workers.
void stop_store(std::unique_ptr<runtime::Runtime> rt,
                std::optional<meta::MetaActorThread> meta_thread,
                std::shared_ptr<StoreStopped> stopped) {
  // The metadata actor is closed first, with a limit of ten seconds, then the runtime is shut
  // down. `stopped` is set last, so whoever it wakes finds both gone.
  if (meta_thread) meta_thread->close(std::chrono::seconds(10));
  meta_thread.reset();
  log::trace(kTarget, "dropping runtime");
  rt->shutdown();
  rt.reset();
  log::trace(kTarget, "runtime dropped");
  stopped->set();
}

// The same from a store thread, on a thread of its own.
void reap(std::unique_ptr<runtime::Runtime> rt, std::optional<meta::MetaActorThread> meta_thread,
          std::shared_ptr<StoreStopped> stopped) {
  // The thread owns everything it needs by move, since the caller's coroutine ends without waiting
  // for it. The lambda is mutable so that the captures can be moved on.
  std::thread([rt = std::move(rt), meta_thread = std::move(meta_thread),
               stopped = std::move(stopped)]() mutable {
    stop_store(std::move(rt), std::move(meta_thread), std::move(stopped));
  }).detach();
}

// Owns the actor for its whole life. The loop takes whatever is ready, one item at a time, and
// suspends in wait_any only when all sources came up empty. After the last request it takes the
// actor apart in order: entities, tasks, context and channels, and finally the runtime.
Task<void> main_actor_run(std::unique_ptr<MainActor> a) {
  for (;;) {
    auto polled = co_await poll_once(*a);
    if (polled) {
      if (!*polled) break;
      continue;
    }
    co_await wait_any(*a);
  }
  // Every client is gone. Observers end now; work that still waits on its client a while later.
  a->context->stopping->set();
  // Started before the shutdown is awaited: work that still waits on its client may need the cut
  // to end, and the shutdown may be waiting for that work.
  spawn_detached(*a, cut_later(a->context->cut));
  co_await a->entities->shutdown(std::move(*a->notification_rx));
  a->notification_rx.reset();
  a->entities.reset();
  while (auto ended = co_await a->tasks->join_next()) note_task_end(*ended);
  // Released only after every task has been joined. It holds a client of the metadata actor, so it
  // goes before that actor is closed.
  a->context.reset();
  a->requests.reset();
  a->task_rx.reset();
  a->tasks.reset();
  a->temp_tags = TempTags();
  a->idle_waiters.clear();
  // Taken out before `a` is destroyed; otherwise the runtime would be torn down on one of its own
  // threads. reap finishes the job from outside.
  auto rt = std::move(a->runtime);
  auto meta_thread = std::move(a->meta_thread);
  auto stopped = std::move(a->stopped);
  a.reset();
  reap(std::move(rt), std::move(meta_thread), std::move(stopped));
}

// Holds either the actor or the error, whichever way main_actor_new returns.
struct Construction {
  std::unique_ptr<MainActor> actor;
  std::optional<IoError> error;
};

IoError from_errno_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// Builds the actor on a store thread: folders, the metadata actor, the context.
Construction main_actor_new(std::filesystem::path db_path,
                            std::shared_ptr<const FsStoreOptions> options,
                            ItemReceiver<Command> requests, runtime::Receiver<TaskCommand> task_rx,
                            runtime::Sender<TaskCommand> task_tx, runtime::Executor ex) {
  // Each step returns early with its error, and the actor is made only once all of them succeeded.
  // It comes back without `runtime` and `stopped`, which the caller has to fill in before running
  // it.
  Construction out;
  if (auto prepared = prepare_store_dirs(options->paths); !prepared) {
    out.error = prepared.error();
    return out;
  }
  auto parent = db_path.parent_path();
  log::trace(kTarget, "creating parent directory for db file" + parent.string());
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    out.error = from_errno_ec(ec);
    return out;
  }
  // One delete set, shared by the metadata store and the context that tasks receive.
  auto delete_set = std::make_shared<DeleteSet>(std::make_shared<const StorePaths>(options->paths));
  meta::MetaSettings settings;
  settings.env.meta_sync = options->meta_sync;
  auto meta_store =
      meta::start_meta_store(db_path, delete_set, options->txn_limits, std::move(settings));
  if (!meta_store) {
    out.error = meta::to_io_error(std::move(meta_store.error()));
    return out;
  }
  auto a = std::make_unique<MainActor>();
  a->meta_thread.emplace(std::move(meta_store->actor));
  a->context = std::make_shared<StoreContext>(
      StoreContext{options, std::move(meta_store->client), std::move(task_tx), delete_set,
                   std::make_shared<Latch>(), std::make_shared<Latch>()});
  a->tasks.emplace(ex);
  // The manager gets the sending half and the actor keeps the receiving half; poll_once hands what
  // arrives back to the manager's tick.
  auto [ntx, nrx] = entity_manager::notification_channel<FsEntity>();
  a->notification_rx.emplace(std::move(nrx));
  a->entities = std::make_unique<Manager>(ex, a->context, std::move(ntx));
  a->requests.emplace(std::move(requests));
  a->task_rx.emplace(std::move(task_rx));
  out.actor = std::move(a);
  return out;
}

}  // namespace

bool StoreStopped::wait(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a stop that came before the wait. The answer is
  // false if the limit passes first.
  return cv_.wait_for(lock, limit, [this] { return stopped_; });
}

bool StoreStopped::is_stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void StoreStopped::set() {
  {
    // Changed under the lock, so a waiter cannot check the flag, miss the change and then sleep
    // through the notification. The lock is released before the waiters are woken.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// Only reads the counter and takes no number. After a first store with 4 workers and 1 blocking
// thread it answers 5.
std::uint64_t next_store_thread_number() { return g_thread_number.load(); }

runtime::Task<std::expected<FsStore, IoError>> fs_store_load(std::filesystem::path db_path,
                                                             FsStoreOptions options) {
  // Used both to build the runtime and to name its threads, because name_threads relies on the two
  // counts being equal.
  constexpr std::size_t kBlockingThreads = 1;
  auto built = runtime::Runtime::build({.workers = options.workers,
                                        .thread_name = "blobs-store",
                                        .blocking_threads = kBlockingThreads});
  if (!built) co_return std::unexpected(IoError::custom(IoKind::Other, built.error().message()));
  std::unique_ptr<runtime::Runtime> rt = std::move(*built);
  // Done before anything else is posted to the runtime, so every thread is free to take its naming
  // job.
  name_threads(*rt, kBlockingThreads);

  auto [request_tx, request_rx] = item_channel<Command>(kRequestCapacity);
  auto [task_tx, task_rx] = runtime::channel<TaskCommand>(kTaskCommandCapacity);
  auto shared_options = std::make_shared<const FsStoreOptions>(std::move(options));
  bool has_gc = shared_options->gc.has_value();
  (void)has_gc;  // the collector is never set in this system

  auto [built_tx, built_rx] = runtime::oneshot<Construction>();
  runtime::Executor ex = rt->executor();
  // The lambda captures nothing and gets everything as parameters: a coroutine copies its
  // parameters into its frame, while captures would stay in the temporary lambda object, which is
  // gone before the coroutine runs.
  auto construct = [](std::filesystem::path db, std::shared_ptr<const FsStoreOptions> opts,
                      ItemReceiver<Command> requests, runtime::Receiver<TaskCommand> commands,
                      runtime::Sender<TaskCommand> commands_tx, runtime::Executor ex,
                      runtime::OneshotSender<Construction> reply) -> Task<void> {
    // Runs the folder and database work on a store thread, while the caller is only suspended on
    // the reply.
    Construction c = main_actor_new(std::move(db), std::move(opts), std::move(requests),
                                    std::move(commands), std::move(commands_tx), ex);
    std::move(reply).send(std::move(c));
    co_return;
  }(std::move(db_path), shared_options, std::move(request_rx), std::move(task_rx), task_tx, ex,
                                                                  std::move(built_tx));
  asio::co_spawn(ex, std::move(construct), asio::detached);
  auto constructed = co_await built_rx.recv();
  auto stopped = std::make_shared<StoreStopped>();
  // Covers both a construction that reported an error and one that ended without a reply, which
  // gets the generic error below.
  if (!constructed || !constructed->actor) {
    IoError error = constructed && constructed->error
                        ? *constructed->error
                        : IoError::custom(IoKind::Other, "the store's construction was cancelled");
    if (constructed) constructed->actor.reset();
    // Here on the caller's thread, not a store thread: the runtime is stopped before the error
    // is answered, so nothing of the store outlives the failed load.
    stop_store(std::move(rt), std::nullopt, stopped);
    co_return std::unexpected(std::move(error));
  }
  std::unique_ptr<MainActor> actor = std::move(constructed->actor);
  // Both fields must be set before main_actor_run starts, since its end moves them out and hands
  // them to reap.
  actor->runtime = std::move(rt);
  actor->stopped = stopped;
  // The strand runs the main loop's steps one after another even with several workers, which is
  // why the actor's fields need no lock.
  auto strand = runtime::new_strand(ex);
  asio::co_spawn(strand, main_actor_run(std::move(actor)), asio::detached);
  // The returned store carries the request sender. When the last holder lets go of it, poll_once
  // sees the channel end and the main actor begins its stop.
  co_return FsStore(api::Store(std::move(request_tx)), std::move(stopped));
}

runtime::Task<std::expected<FsStore, IoError>> fs_store_load_root(std::filesystem::path root) {
  auto options = FsStoreOptions::for_root(root);
  co_return co_await fs_store_load(meta_db_path(root), std::move(options));
}

}  // namespace brennoak::blobs::fs
