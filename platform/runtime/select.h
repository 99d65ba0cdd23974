// Timers, select over several arms and time-outs.
//
// select() starts its arms on a strand of the caller's executor and answers with the first to
// end; the others are cancelled and awaited. Which arm is started first is random, so no arm
// starves when several are ready. An arm is a Task<T> (its value is the answer; a losing task
// is cancelled, so it must not lose anything by that) or select_recv(rx) (the answer is the
// received item, std::nullopt when the channel ended; a losing arm takes nothing).
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <tuple>
#include <variant>

#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::runtime {

namespace detail {
bool random_bit();
unsigned random_below(unsigned n);

template <class Arm>
struct ArmTraits;

template <class A>
struct ArmTraits<Task<A>> {
  using Started = A;
  using Out = A;
  static Task<A> start(Task<A>& t) { return std::move(t); }
  static Out finish(Task<A>&, A&& v) { return std::move(v); }
};

template <class T>
struct ArmTraits<RecvArm<T>> {
  using Started = std::monostate;
  using Out = std::optional<T>;
  static Task<std::monostate> start(RecvArm<T>& arm) {
    return [](Receiver<T>* rx) -> Task<std::monostate> {
      co_await rx->ready();
      co_return std::monostate{};
    }(arm.rx);
  }
  static Out finish(RecvArm<T>& arm, std::monostate&&) {
    auto r = arm.rx->try_recv();
    if (r) return std::move(*r);
    return std::nullopt;
  }
};

template <class Arm>
using ArmOut = typename ArmTraits<Arm>::Out;
template <class Arm>
using ArmStarted = typename ArmTraits<Arm>::Started;
}  // namespace detail

// Sleeps for the duration; returns false when cancelled before it elapsed.
inline Task<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

inline Task<bool> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

template <class A, class B>
Task<std::variant<detail::ArmOut<A>, detail::ArmOut<B>>> select(A a, B b) {
  using namespace asio::experimental::awaitable_operators;
  using TA = detail::ArmTraits<A>;
  using TB = detail::ArmTraits<B>;
  using SA = detail::ArmStarted<A>;
  using SB = detail::ArmStarted<B>;
  using Started = std::variant<SA, SB>;
  Executor strand = serial_executor(co_await asio::this_coro::executor);
  bool swap = detail::random_bit();
  Started won = co_await asio::co_spawn(
      strand,
      [](Task<SA> ta, Task<SB> tb, bool swap) -> Task<Started> {
        if (!swap) {
          auto r = co_await (std::move(ta) || std::move(tb));
          if (r.index() == 0) co_return Started(std::in_place_index<0>, std::move(std::get<0>(r)));
          co_return Started(std::in_place_index<1>, std::move(std::get<1>(r)));
        }
        auto r = co_await (std::move(tb) || std::move(ta));
        if (r.index() == 0) co_return Started(std::in_place_index<1>, std::move(std::get<0>(r)));
        co_return Started(std::in_place_index<0>, std::move(std::get<1>(r)));
      }(TA::start(a), TB::start(b), swap),
      asio::use_awaitable);
  using V = std::variant<detail::ArmOut<A>, detail::ArmOut<B>>;
  if (won.index() == 0) co_return V(std::in_place_index<0>, TA::finish(a, std::move(std::get<0>(won))));
  co_return V(std::in_place_index<1>, TB::finish(b, std::move(std::get<1>(won))));
}

template <class A, class B, class C>
Task<std::variant<detail::ArmOut<A>, detail::ArmOut<B>, detail::ArmOut<C>>> select(A a, B b, C c) {
  using namespace asio::experimental::awaitable_operators;
  using TA = detail::ArmTraits<A>;
  using TB = detail::ArmTraits<B>;
  using TC = detail::ArmTraits<C>;
  using SA = detail::ArmStarted<A>;
  using SB = detail::ArmStarted<B>;
  using SC = detail::ArmStarted<C>;
  using Started = std::variant<SA, SB, SC>;
  Executor strand = serial_executor(co_await asio::this_coro::executor);
  unsigned rotation = detail::random_below(3);
  Started won = co_await asio::co_spawn(
      strand,
      [](Task<SA> a, Task<SB> b, Task<SC> c, unsigned rotation) -> Task<Started> {
        // Arms in started order; the winner's position maps back to its arm.
        if (rotation == 0) {
          auto r = co_await (std::move(a) || std::move(b) || std::move(c));
          switch (r.index()) {
            case 0: co_return Started(std::in_place_index<0>, std::move(std::get<0>(r)));
            case 1: co_return Started(std::in_place_index<1>, std::move(std::get<1>(r)));
            default: co_return Started(std::in_place_index<2>, std::move(std::get<2>(r)));
          }
        }
        if (rotation == 1) {
          auto r = co_await (std::move(b) || std::move(c) || std::move(a));
          switch (r.index()) {
            case 0: co_return Started(std::in_place_index<1>, std::move(std::get<0>(r)));
            case 1: co_return Started(std::in_place_index<2>, std::move(std::get<1>(r)));
            default: co_return Started(std::in_place_index<0>, std::move(std::get<2>(r)));
          }
        }
        auto r = co_await (std::move(c) || std::move(a) || std::move(b));
        switch (r.index()) {
          case 0: co_return Started(std::in_place_index<2>, std::move(std::get<0>(r)));
          case 1: co_return Started(std::in_place_index<0>, std::move(std::get<1>(r)));
          default: co_return Started(std::in_place_index<1>, std::move(std::get<2>(r)));
        }
      }(TA::start(a), TB::start(b), TC::start(c), rotation),
      asio::use_awaitable);
  using V = std::variant<detail::ArmOut<A>, detail::ArmOut<B>, detail::ArmOut<C>>;
  switch (won.index()) {
    case 0: co_return V(std::in_place_index<0>, TA::finish(a, std::move(std::get<0>(won))));
    case 1: co_return V(std::in_place_index<1>, TB::finish(b, std::move(std::get<1>(won))));
    default: co_return V(std::in_place_index<2>, TC::finish(c, std::move(std::get<2>(won))));
  }
}

namespace detail {
// The winner of four arms started in the order (r, r+1, r+2, r+3) mod 4, mapped back to its arm.
template <unsigned R, class Started, class... T>
Task<Started> race_rotated4(std::tuple<Task<T>...> arms) {
  using namespace asio::experimental::awaitable_operators;
  constexpr unsigned a = R % 4, b = (R + 1) % 4, c = (R + 2) % 4, d = (R + 3) % 4;
  auto r = co_await (std::move(std::get<a>(arms)) || std::move(std::get<b>(arms)) ||
                     std::move(std::get<c>(arms)) || std::move(std::get<d>(arms)));
  switch (r.index()) {
    case 0: co_return Started(std::in_place_index<a>, std::move(std::get<0>(r)));
    case 1: co_return Started(std::in_place_index<b>, std::move(std::get<1>(r)));
    case 2: co_return Started(std::in_place_index<c>, std::move(std::get<2>(r)));
    default: co_return Started(std::in_place_index<d>, std::move(std::get<3>(r)));
  }
}
}  // namespace detail

// Four arms; the arm started first is drawn at random each time, the others follow cyclically.
template <class A, class B, class C, class D>
Task<std::variant<detail::ArmOut<A>, detail::ArmOut<B>, detail::ArmOut<C>, detail::ArmOut<D>>>
select(A a, B b, C c, D d) {
  using TA = detail::ArmTraits<A>;
  using TB = detail::ArmTraits<B>;
  using TC = detail::ArmTraits<C>;
  using TD = detail::ArmTraits<D>;
  using Started = std::variant<detail::ArmStarted<A>, detail::ArmStarted<B>,
                               detail::ArmStarted<C>, detail::ArmStarted<D>>;
  Executor strand = serial_executor(co_await asio::this_coro::executor);
  auto arms = std::make_tuple(TA::start(a), TB::start(b), TC::start(c), TD::start(d));
  Task<Started> race = [&]() -> Task<Started> {
    switch (detail::random_below(4)) {
      case 0: return detail::race_rotated4<0, Started>(std::move(arms));
      case 1: return detail::race_rotated4<1, Started>(std::move(arms));
      case 2: return detail::race_rotated4<2, Started>(std::move(arms));
      default: return detail::race_rotated4<3, Started>(std::move(arms));
    }
  }();
  Started won = co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  using V = std::variant<detail::ArmOut<A>, detail::ArmOut<B>, detail::ArmOut<C>, detail::ArmOut<D>>;
  switch (won.index()) {
    case 0: co_return V(std::in_place_index<0>, TA::finish(a, std::move(std::get<0>(won))));
    case 1: co_return V(std::in_place_index<1>, TB::finish(b, std::move(std::get<1>(won))));
    case 2: co_return V(std::in_place_index<2>, TC::finish(c, std::move(std::get<2>(won))));
    default: co_return V(std::in_place_index<3>, TD::finish(d, std::move(std::get<3>(won))));
  }
}

// The task's value, or std::nullopt when the duration elapsed first (the task is cancelled).
template <class T>
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration d, Task<T> task) {
  auto r = co_await select(std::move(task), sleep_for(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Waits for an item with a time-out: nullopt on time-out, an empty optional when the channel
// ended. Takes no item on time-out.
template <class T>
Task<std::optional<std::optional<T>>> recv_timeout(Receiver<T>& rx,
                                                   std::chrono::steady_clock::duration d) {
  auto r = co_await select(select_recv(rx), sleep_for(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace brennoak::runtime
