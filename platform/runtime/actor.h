// The actor pattern: a task that owns its state and serves a command channel, one command at a
// time; callers hold a cheap handle that sends a command carrying a one-shot reply sender and
// awaits the reply. The actor ends when every handle is gone (its channel closes) or when told
// to stop; stop() waits for its end with a time-out.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

namespace brennoak::runtime {

// The actor is gone: its inbox is closed, or it dropped the reply unanswered.
struct ActorGone {
  std::string message() const { return "the actor has stopped"; }
};

template <class Command>
class ActorHandle {
 public:
  explicit ActorHandle(Sender<Command> tx) : tx_(std::move(tx)) {}

  // Sends a command made by make(OneshotSender<Reply>) and waits for its reply.
  template <class Reply, class Make>
  Task<std::expected<Reply, ActorGone>> call(Make make) {
    auto [reply_tx, reply_rx] = oneshot<Reply>();
    auto sent = co_await tx_.send(make(std::move(reply_tx)));
    if (!sent) co_return std::unexpected(ActorGone{});
    auto reply = co_await reply_rx.recv();
    if (!reply) co_return std::unexpected(ActorGone{});
    co_return std::move(*reply);
  }

  // Sends a command without waiting for an answer.
  Task<std::expected<void, ActorGone>> tell(Command command) {
    auto sent = co_await tx_.send(std::move(command));
    if (!sent) co_return std::unexpected(ActorGone{});
    co_return std::expected<void, ActorGone>{};
  }

  Sender<Command>& sender() { return tx_; }
  bool is_closed() const { return tx_.is_closed(); }

 private:
  Sender<Command> tx_;
};

// The running actor's task: when it ended, and how to stop it.
class ActorTask {
 public:
  ActorTask() = default;

  // Starts run(inbox) on the executor; `run` is the actor's serving loop.
  template <class Command, class Run>
  static std::pair<ActorHandle<Command>, ActorTask> start(Executor ex, std::size_t inbox_size,
                                                          Run run) {
    auto [tx, rx] = channel<Command>(inbox_size);
    auto [done_tx, done_rx] = oneshot<bool>();
    auto stop = std::make_shared<asio::cancellation_signal>();
    Executor strand = new_strand(ex);
    asio::co_spawn(strand,
                   [](Run run, Receiver<Command> rx, OneshotSender<bool> done) -> Task<void> {
                     try {
                       co_await run(std::move(rx));
                     } catch (...) {
                     }
                     std::move(done).send(true);
                   }(std::move(run), std::move(rx), std::move(done_tx)),
                   asio::bind_cancellation_slot(stop->slot(), asio::detached));
    ActorTask task;
    task.done_ = std::make_shared<OneshotReceiver<bool>>(std::move(done_rx));
    task.stop_ = std::move(stop);
    task.strand_ = std::move(strand);
    return {ActorHandle<Command>(std::move(tx)), std::move(task)};
  }

  // Waits for the actor to end on its own (its channel closed). False on time-out.
  Task<bool> join(std::chrono::steady_clock::duration limit) {
    if (!done_) co_return true;
    auto r = co_await timeout(limit, done_->recv());
    co_return r.has_value();
  }

  // Cancels the actor's loop and waits for it to end. False on time-out.
  Task<bool> stop(std::chrono::steady_clock::duration limit) {
    if (!done_) co_return true;
    auto stop = stop_;
    asio::post(strand_, [stop] { stop->emit(asio::cancellation_type::all); });
    co_return co_await join(limit);
  }

 private:
  std::shared_ptr<OneshotReceiver<bool>> done_;
  std::shared_ptr<asio::cancellation_signal> stop_;
  Executor strand_;
};

}  // namespace brennoak::runtime
