// Per-hash entity actors of a file-system blob store and the manager that starts, reuses and
// stops them.
//
// All work on one blob runs in that blob's entity actor: a task of the store's runtime that
// exists while there is work for the hash. The work items (tasks) of one actor run on the
// actor's own strand, interleaved where they wait and never in parallel; actors of different
// hashes run in parallel. So the per-hash state cell must never be locked across a co_await.
//
// The EntityManager is owned by the store's main actor alone (no lock): spawn, tick and
// shutdown are called from the main actor's coroutine only, one at a time. Entity actors talk
// back through the notification channel, which the main actor reads and hands to tick.
//
// The manager is generic over the store: P (see EntityParams) names the store's shared context
// (handed to every actor, never looked into), the per-hash state cell, the reset of a cell to its
// initial state, and the end-of-entity hook.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "blobs/hash/hash.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

namespace brennoak::blobs::fs::entity_manager {

inline constexpr std::string_view kLogTarget = "blobs::store::fs::util::entity_manager::main_actor";

// Why an actor ends. Debug names "Idle", "Soft", "Drop".
enum class ShutdownCause {
  Idle,  // no running task and no waiting command
  Soft,  // the store is stopping; every task finished first
  Drop,  // the inbox closed (its sending side is gone)
};
std::string_view debug_name(ShutdownCause cause);

template <class P>
struct EntityContext;

// What a store plugs in:
//   struct FsEntity {
//     using Global = StoreContext;   // shared by every actor of one store
//     using State = StorageCell;     // default-constructed in its initial state
//     static void reset_state(StorageCell&);  // back to the initial state, observers woken
//     static runtime::Task<void> on_shutdown(EntityContext<FsEntity>, ShutdownCause);
//   };
template <class P>
concept EntityParams = requires(typename P::State& state, EntityContext<P> ctx, ShutdownCause c) {
  typename P::Global;
  requires std::default_initializable<typename P::State>;
  {P::reset_state(state)};
  { P::on_shutdown(std::move(ctx), c) } -> std::same_as<runtime::Task<void>>;
};

// What every task of an entity gets: its hash, the store's context and the hash's state cell.
// Copies share the same context and cell.
template <class P>
struct EntityContext {
  Hash id;
  std::shared_ptr<typename P::Global> global;
  std::shared_ptr<typename P::State> state;
};

// What a task function is called with: Active (run in the entity, with a copy of its context),
// Busy (its inbox was full) or Dead (its inbox was closed). With Busy or Dead the work is not
// done; the task function answers whoever asked for it either way.
template <class P>
struct Active {
  EntityContext<P> context;
};
struct Busy {};
struct Dead {};
template <class P>
using SpawnArg = std::variant<Active<P>, Busy, Dead>;

// One-shot: called once, does nothing until the returned task is awaited.
template <class P>
using TaskFn = std::move_only_function<runtime::Task<void>(SpawnArg<P>)>;

// The message of an entity's inbox.
namespace entity_command {
template <class P>
struct Spawn {
  Hash id;  // always the actor's own hash
  TaskFn<P> task_fn;
};
struct Shutdown {};  // the store is stopping
}  // namespace entity_command
template <class P>
using EntityCommand = std::variant<entity_command::Spawn<P>, entity_command::Shutdown>;

// The running tasks of one actor, on the actor's strand. Move-only; it travels to the main actor
// and back with the shutdown complete command so that a recycled actor keeps it.
template <class P>
class EntityTasks {
 public:
  using Ended = std::optional<runtime::TaskSet<void>::Result>;

  explicit EntityTasks(runtime::Executor ex)
      : strand_(runtime::new_strand(ex)),
        set_(std::make_unique<runtime::TaskSet<void>>(runtime::Executor(strand_))) {}

  const runtime::Executor& strand() const { return strand_; }
  bool empty() const { return set_->empty(); }
  std::size_t size() const { return set_->size(); }

  void spawn(runtime::Task<void> task) { set_->spawn(std::move(task)); }

  // Where runtime::ready_any() waits for a task to end, taking nothing; try_end() takes it.
  runtime::ReadySource ready_source() { return set_->ready_source(); }
  Ended try_end() { return set_->try_join_next(); }

  // A task that failed (threw) takes the actor down with it: the failure is thrown on.
  static void note_end(const Ended& ended) {
    if (ended && !*ended && ended->error().kind == runtime::TaskError::Kind::Failed) {
      throw std::runtime_error(ended->error().reason);
    }
  }

  // Waits for every task to end.
  runtime::Task<void> join_all() {
    while (!set_->empty()) note_end(co_await set_->join_next());
  }

  // Stops every task without waiting for it.
  void abort_all() { set_->abort_all(); }

 private:
  runtime::Executor strand_;
  std::unique_ptr<runtime::TaskSet<void>> set_;
};

// The message of the notification channel, from an entity actor to the main actor.
namespace manager_command {
template <class P>
struct Shutdown {  // the actor has no work left and hands over its inbox
  Hash id;
  runtime::Receiver<EntityCommand<P>> recv;
};
template <class P>
struct ShutdownComplete {  // the hook ran; the actor ends right after sending this
  EntityTasks<P> tasks;
  EntityContext<P> context;
};
}  // namespace manager_command
template <class P>
using EntityManagerCommand =
    std::variant<manager_command::Shutdown<P>, manager_command::ShutdownComplete<P>>;

template <class P>
using NotificationSender = runtime::Sender<EntityManagerCommand<P>>;
template <class P>
using NotificationReceiver = runtime::Receiver<EntityManagerCommand<P>>;

struct EntityManagerSettings {
  std::size_t pool_capacity = 1024;  // idle actors kept for reuse
  std::size_t inbox_capacity = 32;
  std::size_t notification_capacity = 32;
};

// The notification channel of one store (capacity 32): the manager gets the sender, the main
// loop reads the receiver.
template <class P>
std::pair<NotificationSender<P>, NotificationReceiver<P>> notification_channel(
    const EntityManagerSettings& settings = {}) {
  return runtime::channel<EntityManagerCommand<P>>(settings.notification_capacity);
}

// The manager's records (target kLogTarget); {hash} in its debug form.
void log_inbox_full(const Hash& id);
void log_inbox_closed(const Hash& id);
// An ERROR record: a notification that does not fit the hash's state, or a broken invariant.
void log_manager_error(std::string_view before, const Hash& id, std::string_view after = {});

// The run of an actor that must start: its task, spawned on the actor's own strand
// (TaskSet::spawn(run.task, run.strand)), where its tasks take turns with it.
struct ActorRun {
  runtime::Task<void> task;
  runtime::Executor strand;
};

// One actor: its tasks, the receiving side of its inbox, its notification sender, its context.
template <class P>
struct EntityActor {
  EntityTasks<P> tasks;
  runtime::Receiver<EntityCommand<P>> recv;
  NotificationSender<P> main;
  EntityContext<P> context;

  // The actor's runtime task: serves the inbox on the actor's strand until one of its three
  // ends (idle, store stop, closed inbox). A task that throws ends it abnormally: the exception
  // goes on to whoever runs it, and the inbox closes with it. Started on the strand itself, not
  // from another one: a blob's actor often lives for one small import, and a hop and a strand
  // more per run were a good part of its cost.
  static ActorRun run(EntityActor actor) {
    runtime::Executor strand = actor.tasks.strand();
    return ActorRun{serve(std::move(actor)), std::move(strand)};
  }

 private:
  static runtime::Task<void> serve(EntityActor a) {
    for (;;) {
      std::optional<EntityCommand<P>> command;
      bool from_inbox = true;
      if (a.tasks.empty()) {
        command = co_await a.recv.recv();
      } else {
        // A task's end is taken before the next command: an actor that ran out of work goes idle.
        co_await runtime::ready_any(a.recv, a.tasks);
        if (auto ended = a.tasks.try_end()) {
          from_inbox = false;
          EntityTasks<P>::note_end(ended);
        } else {
          auto got = a.recv.try_recv();
          if (got) {
            command = std::move(*got);
          } else if (got.error() != runtime::TryRecvError::Disconnected) {
            continue;
          }
        }
      }

      if (!from_inbox) {
        if (a.tasks.empty() && a.recv.is_empty()) {
          auto idle = idle_shutdown(std::move(a));
          co_await std::move(idle);
          co_return;
        }
        continue;
      }

      if (!command) {
        // Closed and empty: nobody can send work any more.
        EntityContext<P> ctx = a.context;
        co_await P::on_shutdown(std::move(ctx), ShutdownCause::Drop);
        a.tasks.abort_all();
        co_return;
      }

      if (auto* spawn = std::get_if<entity_command::Spawn<P>>(&*command)) {
        SpawnArg<P> arg{Active<P>{a.context}};
        auto task = spawn->task_fn(std::move(arg));
        a.tasks.spawn(std::move(task));
        continue;
      }

      // The store is stopping.
      co_await a.tasks.join_all();
      EntityContext<P> ctx = std::move(a.context);
      co_await P::on_shutdown(std::move(ctx), ShutdownCause::Soft);
      co_return;
    }
  }

  static runtime::Task<void> idle_shutdown(EntityActor a) {
    if (!a.tasks.empty()) log_manager_error("Tasks must be empty before recycling: ", a.context.id);
    NotificationSender<P> main = std::move(a.main);
    // From here on the actor takes no command: what arrives waits in the inbox for the main
    // actor's decision at shutdown complete. A gone main actor drops the notes.
    EntityManagerCommand<P> note{manager_command::Shutdown<P>{a.context.id, std::move(a.recv)}};
    (void)co_await main.send(std::move(note));
    EntityContext<P> hook_ctx = a.context;
    co_await P::on_shutdown(std::move(hook_ctx), ShutdownCause::Idle);
    EntityManagerCommand<P> complete{
        manager_command::ShutdownComplete<P>{std::move(a.tasks), std::move(a.context)}};
    (void)co_await main.send(std::move(complete));
  }
};

// Starts, reuses and stops the entity actors of one store. See the top of this file for who
// may call it.
template <class P>
requires EntityParams<P>
class EntityManager {
 public:
  using Context = EntityContext<P>;
  using Command = EntityCommand<P>;
  using Note = EntityManagerCommand<P>;
  using Run = ActorRun;

  enum class HandleKind { Live, ShuttingDown };

  // `ex`: the store runtime's executor (each actor gets a strand of it).
  EntityManager(runtime::Executor ex, std::shared_ptr<typename P::Global> global,
                NotificationSender<P> notification_tx, EntityManagerSettings settings = {})
      : ex_(std::move(ex)),
        global_(std::move(global)),
        notification_tx_(std::move(notification_tx)),
        settings_(settings) {
    pool_.reserve(settings_.pool_capacity);
  }
  EntityManager(const EntityManager&) = delete;
  EntityManager& operator=(const EntityManager&) = delete;

  // Hands a task for `id` to its actor, starting one if there is none. Waits only when the
  // actor's inbox is full or closed, and then only for the Busy or Dead run of the task
  // function. Returns the run of an actor it just started: the caller spawns it on its task set,
  // on the run's strand (the actor does nothing until then).
  runtime::Task<std::optional<Run>> spawn(Hash id, TaskFn<P> task_fn) {
    std::optional<Run> started;
    auto it = live_.find(id);
    runtime::Sender<Command>* target = nullptr;
    if (it != live_.end()) {
      target = &sender_of(it->second);
    } else {
      Pooled actor = take_or_make(id);
      auto [pos, inserted] = live_.emplace(id, Handle{Live{std::move(actor.send)}});
      target = &sender_of(pos->second);
      started = EntityActor<P>::run(std::move(actor.actor));
    }
    Command command{entity_command::Spawn<P>{id, std::move(task_fn)}};
    auto sent = target->try_send(std::move(command));
    if (!sent) {
      auto& spawn_command = std::get<entity_command::Spawn<P>>(sent.error().value);
      bool full = sent.error().kind == runtime::TrySendFailure::Full;
      if (full) {
        log_inbox_full(id);
      } else {
        log_inbox_closed(id);
      }
      SpawnArg<P> arg = full ? SpawnArg<P>{Busy{}} : SpawnArg<P>{Dead{}};
      auto task = spawn_command.task_fn(std::move(arg));
      co_await std::move(task);
    }
    co_return started;
  }

  // Applies one notification. Returns the run of an actor that must start again (commands
  // came for its hash while it was shutting down); the caller spawns it like spawn's.
  std::optional<Run> tick(Note note) {
    if (auto* shutdown = std::get_if<manager_command::Shutdown<P>>(&note)) {
      on_shutdown_note(std::move(*shutdown));
      return std::nullopt;
    }
    auto& complete = std::get<manager_command::ShutdownComplete<P>>(note);
    Hash id = complete.context.id;
    auto it = live_.find(id);
    if (it == live_.end()) {
      log_manager_error("Received shutdown complete command for unknown entity actor ", id);
      return std::nullopt;
    }
    Handle handle = std::move(it->second);
    live_.erase(it);
    auto* down = std::get_if<ShuttingDown>(&handle);
    if (!down) {
      log_manager_error("Received shutdown complete command for entity actor ", id,
                        " that is not shutting down");
      return std::nullopt;
    }
    if (stopping_) return std::nullopt;  // the store is stopping: nothing restarts
    EntityActor<P> actor{std::move(complete.tasks), std::move(down->recv), notification_tx_,
                         std::move(complete.context)};
    if (!actor.recv.is_empty()) {
      P::reset_state(*actor.context.state);
      live_.emplace(id, Handle{Live{std::move(down->send)}});
      return EntityActor<P>::run(std::move(actor));
    }
    if (!actor.tasks.empty()) {
      log_manager_error("Tasks must be empty before recycling: ", id);
      return std::nullopt;
    }
    P::reset_state(*actor.context.state);
    if (pool_.size() < settings_.pool_capacity) {
      pool_.push_back(Pooled{std::move(down->send), std::move(actor)});
    }
    return std::nullopt;
  }

  // Stops the store's actors: puts a Shutdown command into the inbox of every live actor (they
  // finish their tasks, run the hook with Soft and end). It never waits forever: while it waits
  // for room in an inbox it keeps reading the notification channel (an actor may be stuck in
  // its idle shutdown on a full channel), the inboxes of shutting-down hashes (read by nobody)
  // are skipped, and the receiver is dropped at the end so that no actor waits on it afterwards.
  // Commands still waiting in inboxes of shutting-down hashes are dropped unanswered (their
  // channels close). Called once, after the main loop has ended.
  runtime::Task<void> shutdown(NotificationReceiver<P> notifications) {
    stopping_ = true;
    std::vector<Hash> ids;
    ids.reserve(live_.size());
    for (const auto& [id, handle] : live_) ids.push_back(id);
    for (const Hash& id : ids) {
      for (;;) {
        auto it = live_.find(id);
        if (it == live_.end() || std::holds_alternative<ShuttingDown>(it->second)) break;
        auto& send = sender_of(it->second);
        auto sent = send.try_send(Command{entity_command::Shutdown{}});
        if (sent || sent.error().kind == runtime::TrySendFailure::Closed) break;
        auto send_task = send_shutdown(send);
        auto r =
            co_await runtime::select(std::move(send_task), runtime::select_recv(notifications));
        if (r.index() == 0) break;
        auto& note = std::get<1>(r);
        if (!note) break;  // cannot happen while we hold a sender; do not spin
        (void)tick(std::move(*note));
      }
    }
    // Notes that came meanwhile hold inboxes and contexts; they go with the receiver.
  }

  // For tests and checks.
  std::size_t pool_size() const { return pool_.size(); }
  std::size_t live_count() const { return live_.size(); }
  std::optional<HandleKind> handle_kind(const Hash& id) const {
    auto it = live_.find(id);
    if (it == live_.end()) return std::nullopt;
    return std::holds_alternative<Live>(it->second) ? HandleKind::Live : HandleKind::ShuttingDown;
  }

 private:
  struct Live {
    runtime::Sender<Command> send;
  };
  struct ShuttingDown {
    runtime::Sender<Command> send;
    runtime::Receiver<Command> recv;
  };
  using Handle = std::variant<Live, ShuttingDown>;
  struct Pooled {
    runtime::Sender<Command> send;
    EntityActor<P> actor;
  };

  static runtime::Sender<Command>& sender_of(Handle& handle) {
    if (auto* live = std::get_if<Live>(&handle)) return live->send;
    return std::get<ShuttingDown>(handle).send;
  }

  static runtime::Task<bool> send_shutdown(runtime::Sender<Command>& send) {
    Command command{entity_command::Shutdown{}};
    auto r = co_await send.send(std::move(command));
    co_return r.has_value();
  }

  Pooled take_or_make(const Hash& id) {
    if (!pool_.empty()) {
      Pooled pooled = std::move(pool_.back());
      pool_.pop_back();
      P::reset_state(*pooled.actor.context.state);
      pooled.actor.context.id = id;
      pooled.actor.context.global = global_;
      return pooled;
    }
    auto [send, recv] = runtime::channel<Command>(settings_.inbox_capacity);
    Context context{id, global_, std::make_shared<typename P::State>()};
    return Pooled{std::move(send), EntityActor<P>{EntityTasks<P>(ex_), std::move(recv),
                                                  notification_tx_, std::move(context)}};
  }

  void on_shutdown_note(manager_command::Shutdown<P> note) {
    auto it = live_.find(note.id);
    if (it == live_.end()) {
      log_manager_error("Received shutdown command for unknown entity actor ", note.id);
      return;
    }
    if (auto* live = std::get_if<Live>(&it->second)) {
      Handle down{ShuttingDown{std::move(live->send), std::move(note.recv)}};
      it->second = std::move(down);
      return;
    }
    log_manager_error("Received shutdown command for entity actor ", note.id,
                      " that is already shutting down");
    live_.erase(it);
  }

  runtime::Executor ex_;
  std::shared_ptr<typename P::Global> global_;
  NotificationSender<P> notification_tx_;
  EntityManagerSettings settings_;
  std::vector<Pooled> pool_;  // last in, first out
  std::unordered_map<Hash, Handle> live_;
  bool stopping_ = false;
};

}  // namespace brennoak::blobs::fs::entity_manager
