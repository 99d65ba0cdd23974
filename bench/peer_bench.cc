// Throughput of the QUIC peer endpoint on loopback: 1 GiB over one stream, and 1 GiB spread
// over 16 streams at once. The receiver runs in a child process so that each side's CPU time
// is its own; every 8-byte word carries its offset, so the receiver checks the bytes arrived
// intact and in order at little cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/peer/peer.h"

namespace {

using namespace brennoak::peer;

// Each run forks a receiver, which binds an endpoint, sends its port and node id up a pipe as a
// Hello, and later sends a Report up the same pipe. The parent connects with the Hello and spawns
// one writer coroutine per stream, while the child spawns one reader per accepted stream. On both
// sides an atomic count of unfinished streams lets the last coroutine fulfil a promise that the
// main thread waits on. Each side makes its own Loop after the fork, since a forked child keeps
// only the thread that called fork.
constexpr const char* kAlpn = "bench/bulk/1";
constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::size_t kChunk = 1 << 20;

class Loop {
 public:
  explicit Loop(int threads) : guard_(io_.get_executor()) {
    // The work guard keeps run() from returning while the context is idle, so these threads last
    // until the destructor.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() abandons queued handlers, so callers must first wait for whatever they need. The join
  // must come before the members go: destroying a joinable std::thread terminates the program.
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Executor executor() { return io_.get_executor(); }
  // Blocks the calling thread until the task ends and rethrows its exception from get(). Call it
  // from outside the pool, because on a one-thread loop a handler would wait for work that its own
  // thread has to run. T cannot be void, as the completion handler takes a value.
  template <class T>
  T run(Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io_, std::move(task), [&p](std::exception_ptr e, T v) {
      if (e) {
        p.set_exception(e);
      } else {
        p.set_value(std::move(v));
      }
    });
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// User plus system time over all threads of the calling process: 1 s 500000 us of user time and 0
// s 250000 us of system time give 1.75.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

BindOptions loopback() {
  BindOptions o(SecretKey::generate());
  // Port 0 lets the system pick a free port, so the real one has to be read back from the bound
  // endpoint.
  o.bind_v4 = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  o.bind_v6.reset();
  return o;
}

// Crosses the pipe as raw memory, which works because both ends are forks of one binary with the
// same layout. Keep it, and Report, trivially copyable and small enough for a single pipe write.
struct Hello {
  std::uint16_t port;
  std::array<std::uint8_t, 32> node;
};
struct Report {
  std::uint64_t bytes;
  std::uint64_t bad;
  double cpu;
};

// The receiving side: accepts one connection and reads `streams` streams to their end.
[[noreturn]] void receiver(int to_parent, int streams, int threads) {
  Loop loop(threads);
  auto o = loopback();
  o.alpns = {kAlpn};
  auto ep = Endpoint::bind_now(loop.executor(), std::move(o));
  // _exit skips the atexit handlers and static destructors inherited from the parent. It also
  // closes the pipe, so the parent's read of the Hello comes back short.
  if (!ep) _exit(2);
  Hello hello{ep->bound_addresses()[0].port(), ep->node_id().bytes};
  if (write(to_parent, &hello, sizeof hello) != sizeof hello) _exit(2);
  std::atomic<std::uint64_t> bytes{0}, bad{0};
  std::atomic<int> left{streams};
  std::promise<void> all_read;
  // Holds the connection outside the accepting coroutine, which returns while the readers are
  // still running.
  std::optional<Connection> conn;
  double cpu0 = 0;
  // The lambda may capture by reference because run() blocks until the coroutine ends, which keeps
  // the closure and these locals alive.
  auto started = loop.run([&]() -> Task<bool> {
    auto c = co_await ep->accept();
    if (!c) co_return false;
    conn = *c;
    cpu0 = cpu_seconds();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < streams; ++i) {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return false;
      // The reader outlives this closure, so it takes what it needs as parameters, which are kept
      // in the coroutine frame; captures would die with the temporary lambda.
      asio::co_spawn(
          ex,
          [](RecvStream r, std::atomic<std::uint64_t>* bytes, std::atomic<std::uint64_t>* bad,
             std::atomic<int>* left, std::promise<void>* all_read) -> Task<void> {
            std::vector<std::uint8_t> buf(kChunk);
            std::uint64_t word = 0;  // index of the next whole word
            std::array<std::uint8_t, 8> carry{};
            std::size_t carried = 0;
            for (;;) {
              auto n = co_await r.read(buf);
              if (!n) {
                ++*bad;
                break;
              }
              // A result without a count is the clean end of the stream, unlike the error above,
              // which counts as bad.
              if (!*n) break;
              std::span<const std::uint8_t> in(buf.data(), **n);
              *bytes += in.size();
              // A read may end inside a word: its first bytes wait in `carry`.
              while (!in.empty()) {
                std::uint64_t w;
                // After a 13-byte read the first 8 bytes are compared directly and 5 go to the
                // carry. The next read then gives 3 bytes to complete that word before direct
                // compares resume.
                if (carried || in.size() < 8) {
                  std::size_t take = std::min<std::size_t>(8 - carried, in.size());
                  std::memcpy(carry.data() + carried, in.data(), take);
                  carried += take;
                  in = in.subspan(take);
                  if (carried < 8) break;
                  std::memcpy(&w, carry.data(), 8);
                  carried = 0;
                } else {
                  std::memcpy(&w, in.data(), 8);
                  in = in.subspan(8);
                }
                // The expected index advances on a mismatch too, so one damaged word counts once,
                // while a lost word makes the ones after it mismatch.
                if (w != word++) ++*bad;
              }
            }
            if (--*left == 0) all_read->set_value();
          }(std::move(bi->recv), &bytes, &bad, &left, &all_read),
          [](std::exception_ptr) {});
    }
    co_return true;
  }());
  // Starts out as a failure (bad is 1), so a receiver that never got all its streams cannot pass
  // for a good run.
  Report report{0, 1, 0};
  if (started) {
    all_read.get_future().wait();
    report = Report{bytes, bad, cpu_seconds() - cpu0};
  }
  if (write(to_parent, &report, sizeof report) != sizeof report) _exit(2);
  // Let the sender see the end before the endpoint goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  _exit(0);
}

void bulk(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      receiver(fds[1], streams, threads);
    }
    // The parent must drop its write end, or a read would never see end of file after the child
    // dies.
    close(fds[1]);
    Hello hello{};
    if (read(fds[0], &hello, sizeof hello) != sizeof hello) {
      state.SkipWithError("receiver did not start");
      return;
    }
    Report report{};
    double wall = 0, cpu = 0;
    {
      Loop loop(threads);
      auto ep = Endpoint::bind_now(loop.executor(), loopback());
      EndpointAddr to;
      std::memcpy(to.node_id.bytes.data(), hello.node.data(), 32);
      to.direct_addresses.emplace_back(asio::ip::make_address("127.0.0.1"), hello.port);
      auto c = loop.run(ep->connect(to, kAlpn));
      if (!c) {
        state.SkipWithError(c.error().message().c_str());
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
      }
      // The clock starts after the connection is up, so the handshake is left out of the figures.
      auto t0 = std::chrono::steady_clock::now();
      double cpu0 = cpu_seconds();
      // Must be a whole number of chunks, since the writer sends only full ones. 16 streams get
      // 67108864 bytes, or 64 chunks, each; 3 streams would round up to 342 chunks each, 1026 in
      // total instead of 1024, and fail the byte check below.
      std::uint64_t per_stream = kTotal / static_cast<std::uint64_t>(streams);
      std::atomic<int> left{streams};
      std::promise<void> all_sent;
      bool opened = loop.run([&]() -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < streams; ++i) {
          auto bi = co_await c->open_bi();
          if (!bi) co_return false;
          asio::co_spawn(
              ex,
              [](SendStream s, std::uint64_t size, std::atomic<int>* left,
                 std::promise<void>* all_sent) -> Task<void> {
                std::vector<std::uint64_t> words(kChunk / 8);
                for (std::uint64_t off = 0; off < size; off += kChunk) {
                  // Numbering restarts at 0 in each stream, matching the reader: the second chunk
                  // has off 1048576 and begins with word 131072.
                  for (std::size_t k = 0; k < words.size(); ++k) words[k] = off / 8 + k;
                  std::span<const std::uint8_t> bytes(
                      reinterpret_cast<const std::uint8_t*>(words.data()), kChunk);
                  if (!co_await s.write_all(bytes)) break;
                }
                (void)s.finish();
                if (--*left == 0) all_sent->set_value();
              }(std::move(bi->send), per_stream, &left, &all_sent),
              [](std::exception_ptr) {});
        }
        co_return true;
      }());
      if (opened) all_sent.get_future().wait();
      // Finished writes do not prove delivery. The report comes after the last reader has ended,
      // so stopping the clock here covers the whole transfer.
      if (read(fds[0], &report, sizeof report) != sizeof report) report.bad = 1;
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu = cpu_seconds() - cpu0;
      c->close(0, "done");
      // Wrapped to return a bool because run() needs a value. The endpoint closes while the loop's
      // threads still run.
      loop.run([&]() -> Task<bool> {
        co_await ep->close();
        co_return true;
      }());
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    if (report.bad || report.bytes != kTotal) {
      state.SkipWithError("the data did not arrive intact");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["MB/s"] = static_cast<double>(kTotal) / wall / 1e6;
    state.counters["sender_cpu_s"] = cpu;
    state.counters["receiver_cpu_s"] = report.cpu;
    state.SetBytesProcessed(static_cast<std::int64_t>(kTotal));
  }
}

// Arguments: streams, threads running each side's executor (the endpoint and its callers).
BENCHMARK(bulk)
    ->ArgNames({"streams", "threads"})
    ->Args({1, 4})
    ->Args({16, 4})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
