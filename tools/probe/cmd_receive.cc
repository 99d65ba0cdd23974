// brennoak-probe receive DATA_DIR LINK DEST [--once] [--left-out NAME...] [--secrets memory]:
// receives a shared vorle into DEST as the companion program, holding the vorle's download lock
// in DATA_DIR. Prints "version N complete", "version N partial" or "version N incomplete" as
// versions are done, each followed on standard error by the version's figures; without --once
// it follows the owner every 15 s and downloads newer versions until standard input ends or
// SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/download/folder/disk/disk.h"
#include "core/download/left_out/left_out.h"
#include "core/download/round/joined.h"
#include "core/download/round/reporter.h"
#include "core/download/round/run.h"
#include "core/ed25519/ed25519.h"
#include "core/keys/keys.h"
#include "core/lock_file/lock_file.h"
#include "core/locks/locks.h"
#include "core/paths/paths.h"
#include "core/secret/secret.h"
#include "core/shown_text/shown_text.h"
#include "core/store/sqlite/open.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "platform/log/log.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/threads.h"
#include "tools/probe/probe.h"
#include "tools/probe/stop_input.h"

namespace {

namespace core = brennoak::core;
namespace dl = brennoak::core::download;
namespace rt = brennoak::runtime;
namespace tp = brennoak::core::transport::peer;
using namespace std::chrono_literals;

constexpr const char* kReceiveUsage =
    "receive DATA_DIR LINK DEST [--once] [--left-out NAME...] [--secrets memory] [--from ADDR]";

// Shared by both output functions, so lines from the download's events and from the receiving
// coroutine do not mix. Each line is flushed at once for a reader on a pipe.
std::mutex print_mutex;
void out_line(const std::string& s) {
  std::lock_guard lock(print_mutex);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}
void err_line(const std::string& s) {
  std::lock_guard lock(print_mutex);
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

// Waits for the end of standard input, a stop signal, or `done` (the receiving ended by
// itself). True when asked to stop.
bool wait_for_stop_or(int signals, int done) {
  char buf[256];
  bool input_open = true;
  for (;;) {
    // poll skips an entry whose descriptor is negative, so a missing signal descriptor needs no
    // separate case here.
    pollfd fds[3] = {{done, POLLIN, 0}, {signals, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    // Tested first: when the receiving has ended and a stop request arrives at the same moment,
    // the command still returns the status of the finished receiving.
    if (fds[0].revents & POLLIN) return false;
    if (signals >= 0 && (fds[1].revents & POLLIN)) return true;
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      // Input is read only to find its end; the bytes are dropped, and reading them keeps poll
      // from waking for them again.
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return true;
    }
  }
}

// Figures of the round now running, gathered from its events (a partial version has no
// outcome of its own).
struct RoundFigures {
  std::uint64_t files = 0, bytes = 0, in_place = 0, kept = 0, other = 0, unsavable = 0, left_out = 0;
};

// The counts are neighbouring parameters of one type, so the compiler will not notice two that are
// swapped. Both callers must keep the order of the text: files, bytes, received, in place, kept,
// other names, unsavable, left out.
std::string figures_line(std::uint64_t seq, std::uint64_t files, std::uint64_t bytes, std::uint64_t received,
                         std::uint64_t in_place, std::uint64_t kept, std::uint64_t other, std::uint64_t unsavable,
                         std::uint64_t left_out) {
  return "version " + std::to_string(seq) + ": " + std::to_string(files) + " files, " + std::to_string(bytes) +
         " bytes, " + std::to_string(received) + " received, " + std::to_string(in_place) + " in place, " +
         std::to_string(kept) + " kept, " + std::to_string(other) + " under other names, " +
         std::to_string(unsavable) + " unsavable, " + std::to_string(left_out) + " left out";
}

// Tells an away owner once per spell and its return once.
struct Spells {
  bool away = false;
  // Takes the error while the owner is away and null when it answers. Two errors followed by two
  // nulls print one "owner away" line and one "owner reachable" line; a null before any error
  // prints nothing.
  void tell(const core::TransportError* e) {
    if (e && !away) {
      away = true;
      err_line("owner away: " + core::shown_text(e->message()));
    } else if (!e && away) {
      away = false;
      err_line("owner reachable");
    }
  }
};

// What the receiving coroutine needs from receive_command. The raw pointers refer to that
// function's locals, so the coroutine must have ended before they are destroyed. exit_status is
// the one field that carries a result back.
struct Receiving {
  rt::Runtime* runtime = nullptr;
  const tp::Fetcher* fetcher = nullptr;
  std::shared_ptr<core::store::StateStore> store;
  core::Ticket ticket;
  std::filesystem::path folder;
  bool once = false;
  const dl::StopSignal* stop = nullptr;
  const core::SigningKey* reader_key = nullptr;
  int exit_status = 0;
};

// Each pass of the loop runs one download, prints its version line and figures, and then either
// ends, for --once, or waits for a newer version and starts again. An error from the download or
// from the following ends the loop with exit status 1.
rt::Task<void> receive(Receiving& r) {
  // Made once for all passes and shared by the download's events and the follower's reports, so an
  // absence that begins in one and ends in the other is still told as a single spell.
  auto spells = std::make_shared<Spells>();
  auto figures = std::make_shared<RoundFigures>();
  auto received = std::make_shared<std::uint64_t>(0);
  std::optional<std::uint64_t> have;
  for (;;) {
    *received = 0;
    // The sink holds shared pointers, so the counters stay alive for as long as the download keeps
    // a copy of it.
    dl::CallerSink sink = [spells, figures, received](const dl::DownloadEvent& e) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The figures start over with each round, while the received count is cleared only
            // before a new run. A partial version's line therefore shows the bytes received since
            // the run began, next to the other figures of its latest round.
            if constexpr (std::is_same_v<T, dl::event::RoundStarted>) {
              *figures = {};
            } else if constexpr (std::is_same_v<T, dl::event::ListingReceived>) {
              figures->files = v.files;
              figures->bytes = v.bytes;
            } else if constexpr (std::is_same_v<T, dl::event::AlreadyInPlace>) {
              ++figures->in_place;
            } else if constexpr (std::is_same_v<T, dl::event::PlaceOccupied> || std::is_same_v<T, dl::event::FileKept>) {
              ++figures->kept;
            } else if constexpr (std::is_same_v<T, dl::event::FileUnsavable>) {
              ++figures->unsavable;
            } else if constexpr (std::is_same_v<T, dl::event::SavedLineFound>) {
              figures->other += v.files;
            } else if constexpr (std::is_same_v<T, dl::event::LeftOutTotal>) {
              figures->left_out += v.files;
            } else if constexpr (std::is_same_v<T, dl::event::FileFetched>) {
              *received += v.received;
            } else if constexpr (std::is_same_v<T, dl::event::PartialVersionDone>) {
              // A partial version has no outcome, so its line is printed from the event and the
              // gathered figures; the run may go on afterwards.
              out_line("version " + std::to_string(v.seq) + " partial");
              err_line(figures_line(v.seq, figures->files, figures->bytes, *received, figures->in_place,
                                    figures->kept, figures->other, figures->unsavable, figures->left_out));
            } else if constexpr (std::is_same_v<T, dl::event::OwnerUnreachable>) {
              spells->tell(&v.error);
            } else if constexpr (std::is_same_v<T, dl::event::OwnerReachable>) {
              spells->tell(nullptr);
            }
          },
          e);
    };
    dl::RunInputs in;
    in.rt = r.runtime;
    in.fetcher = r.fetcher;
    in.store = r.store;
    in.now_ms = [] { return core::system_time_ms(); };
    in.vorle = r.ticket;
    in.folder = r.folder;
    in.kind = core::store::OwningProgram::Cli;
    in.stop = r.stop;
    in.sink = std::move(sink);
    // Returns only with an outcome or an error; progress on the way there shows up through the
    // sink.
    auto outcome = co_await dl::download_run(std::move(in));
    if (!outcome) {
      err_line(dl::display_to_string(outcome.error()));
      r.exit_status = 1;
      co_return;
    }
    const auto& o = *outcome;
    // Complete means that the run recorded the version as complete. The counts printed beside it
    // play no part in the choice.
    const bool complete = o.recorded_complete;
    out_line("version " + std::to_string(o.seq) + (complete ? " complete" : " incomplete"));
    err_line(figures_line(o.seq, o.files, o.bytes, o.received, o.in_place, o.kept, o.other_name_files, o.unsavable,
                          o.left_out_files));
    if (r.once) {
      // Status 3 lets a script tell a version that ended incomplete from a failure, which gives 1.
      r.exit_status = complete ? 0 : 3;
      co_return;
    }
    have = o.seq;
    // Only a complete version is reported to the owner as up to date. A report that cannot be sent
    // is logged as a warning and the receiving goes on.
    if (complete && r.reader_key) {
      dl::ProgressReporter reporter;
      reporter.vorle = r.ticket;
      reporter.reader_key = r.reader_key;
      reporter.endpoint = r.fetcher->endpoint;
      reporter.store = r.store;
      reporter.rt = r.runtime;
      reporter.now_ms = [] { return core::system_time_ms(); };
      auto sent = co_await dl::reporter(reporter, o.seq, core::ReportState::up_to_date());
      if (sent.kind != dl::ReportOutcomeKind::Sent)
        brennoak::log::warn("brennoak_probe::receive", "the progress report was not sent",
                            {{"error", sent.message}});
    }
    auto source = dl::fetcher_follow_source(*r.fetcher, r.ticket);
    dl::ReachabilityReport report = [spells](const core::TransportError* e) { spells->tell(e); };
    // Suspends until there is a version newer than the one just handled. The value returned is
    // only checked for an error, as the next pass finds out for itself what to download.
    auto newer = co_await dl::follow_versions(dl::kFollowInterval, std::move(source), r.ticket, std::move(report), *have);
    if (!newer) {
      err_line(dl::display_to_string(newer.error()));
      r.exit_status = 1;
      co_return;
    }
  }
}

// The reader key of the vorle, made and kept in the secret store when missing.
std::expected<core::SigningKey, std::string> reader_key_of(core::SecretStore& secrets, const core::VorleId& id) {
  // The entry's name is derived from the vorle, so each vorle has a reader key of its own and a
  // later run finds the same one.
  const auto name = core::SecretName::reader_key(id);
  auto got = secrets.get(name);
  if (!got) return std::unexpected(got.error().message());
  // An entry that is not 32 bytes long is treated like a missing one: a new key is made and stored
  // under the same name.
  if (*got && (*got)->size() == 32) {
    std::array<std::uint8_t, 32> seed{};
    std::copy((*got)->begin(), (*got)->end(), seed.begin());
    auto key = core::SigningKey::from_seed(seed);
    // Clears the local copy of the seed once the key has been built from it.
    seed.fill(0);
    return key;
  }
  auto key = core::new_signing_key();
  auto seed = key.seed();
  auto set = secrets.set(name, seed);
  seed.fill(0);
  // A key that could not be stored is not returned, so the program never uses one that the next
  // run could not find again.
  if (!set) return std::unexpected(set.error().message());
  return key;
}

// Prepares everything in the calling thread, runs the receiving as a task on the runtime, and
// waits for it or for a stop request. Arguments, the left-out names and the lock are checked
// before the receive folder is created, so a refused call leaves no folder behind.
int receive_command(std::span<const std::string> args) {
  if (args.size() < 3) return probe::usage(kReceiveUsage);
  bool once = false, memory_secrets = false;
  // Takes the words after --left-out up to the next one that starts with "--". In "--left-out a b
  // --once" the names are a and b, and a second --left-out adds to the list.
  std::vector<std::string> left_out;
  std::optional<asio::ip::address> from;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--from" && i + 1 < args.size()) {
      from = probe::from_address(args[++i]);
      // The index has already moved on to the value, so the message names the address and not the
      // option.
      if (!from) return probe::fail("not an IP address: " + args[i]);
    } else if (args[i] == "--once") {
      once = true;
    } else if (args[i] == "--left-out") {
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) left_out.push_back(args[++i]);
    } else if (args[i] == "--secrets" && i + 1 < args.size() && args[i + 1] == "memory") {
      memory_secrets = true;
      ++i;
    } else {
      return probe::usage(kReceiveUsage);
    }
  }
  // Sized as the application sizes its own, before any other thread starts.
  const std::size_t workers = rt::worker_thread_count();
  if (auto r = brennoak::log::init(); !r) return probe::fail(r.error().message());
  // Both taken as given (made absolute): the round resolves the links above the receive folder,
  // as it does for the application.
  std::error_code absolute_ec;
  const std::filesystem::path data_dir = std::filesystem::absolute(args[0], absolute_ec);
  auto ticket = core::parse_ticket(args[1]);
  if (!ticket) return probe::fail(ticket.error().message());
  const std::filesystem::path folder = std::filesystem::absolute(args[2], absolute_ec);

  auto opened = core::store::open_state_database(data_dir);
  if (!opened) return probe::fail(opened.error().message());
  std::shared_ptr<core::store::StateStore> store = *opened;
  // A name that is not plain is the store's refusal, before anything is written.
  if (!core::parse_left_out(left_out))
    return probe::fail(core::store::StoreError::inconsistent(core::store::inconsistent::kLeftOutNotPlain).message());

  // Two kinds of failure are kept apart: an error in taking the lock, and an empty result when
  // another program holds it. The lock is declared before the runtime and the fetcher, so it is
  // destroyed after them and covers the whole download.
  auto lock = core::try_lock_file(core::download_lock_path(data_dir, ticket->vorle_id));
  if (!lock) return probe::fail(lock.error().message());
  if (!*lock) return probe::fail("another Brennoak program on this computer is getting this vorle right now");

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return probe::fail("I/O error on " + folder.string() + ": " + ec.message());

  std::shared_ptr<core::SecretStore> secrets;
  std::optional<tp::net::SecretKey> node_key;
  if (memory_secrets) {
    secrets = std::make_shared<core::MemorySecretStore>();
    // With --secrets memory nothing outlives the process, so each run appears to the owner under a
    // new node id.
    node_key = tp::net::SecretKey::generate();
  } else {
    auto s = core::open_secret_store(core::SecretBackend::secret_service());
    if (!s) return probe::fail(s.error().message());
    secrets = *s;
    {
      // The setup lock is held only inside this block, around open_device. It is given up before
      // the node key is read and the long download starts.
      auto setup = core::setup_lock(data_dir);
      if (!setup) return probe::fail(setup.error().message());
      if (auto d = core::open_device(*store, data_dir, *secrets, core::SecretBackend::secret_service()); !d)
        return probe::fail(d.error().message());
    }
    auto key = secrets->get(core::SecretName::node_key());
    if (!key) return probe::fail(key.error().message());
    // No replacement is made here, unlike for the reader key: a missing entry or one of the wrong
    // length ends the command.
    if (!*key || (*key)->size() != 32) return probe::fail("the device's node key is missing from the secret store");
    std::array<std::uint8_t, 32> seed{};
    std::copy((*key)->begin(), (*key)->end(), seed.begin());
    node_key.emplace(seed);
    seed.fill(0);
  }

  // The joined row and the left-out names, exactly as given.
  auto runtime = rt::Runtime::build({.workers = workers});
  if (!runtime) return probe::fail(runtime.error().message());
  auto& rtm = **runtime;
  auto joined = rtm.block_on(dl::load_joined(rtm, store, ticket->vorle_id, folder, core::system_time_ms(),
                                              core::store::OwningProgram::Cli));
  if (!joined) return probe::fail(dl::display_to_string(joined.error()));
  // Called on every run, with an empty list when --left-out was not given.
  if (auto set = store->set_left_out(ticket->vorle_id, left_out); !set) return probe::fail(set.error().message());

  auto reader = reader_key_of(*secrets, ticket->vorle_id);
  if (!reader) return probe::fail(reader.error());

  const int signals = probe::stop_signals();
  tp::EndpointOptions options(*node_key);
  options.local_only = true;
  // Port 0 leaves the choice of port to the system; only the address is fixed by --from.
  if (from) options.bind_addr = tp::net::SocketAddr(*from, 0);
  const auto batches = data_dir / "joined" / ticket->vorle_id.to_hex();
  auto fetcher = rtm.block_on(tp::new_fetcher(rtm, std::move(options), batches));
  if (!fetcher) return probe::fail(fetcher.error().message());

  dl::StopSignal stop;
  Receiving r;
  r.runtime = &rtm;
  r.fetcher = &*fetcher;
  r.store = store;
  r.ticket = *ticket;
  r.folder = folder;
  r.once = once;
  r.stop = &stop;
  r.reader_key = &*reader;
  // Lets the coroutine, which runs on a worker thread, wake the poll in the calling thread when
  // the receiving ends by itself.
  const int done = ::eventfd(0, EFD_CLOEXEC);
  // The lambda captures nothing and gets its values as parameters, because parameters are kept in
  // the coroutine's frame. Captures would live in the temporary lambda object, which is gone
  // before the coroutine finishes.
  auto task = rt::spawn_task(rtm.executor(), [](Receiving* r, int done) -> rt::Task<void> {
    co_await receive(*r);
    std::uint64_t one = 1;
    (void)::write(done, &one, sizeof one);
  }(&r, done));

  const bool asked = wait_for_stop_or(signals, done);
  // When the receiving ended by itself this value is final, since the event is written only after
  // receive has returned.
  int status = r.exit_status;
  if (asked) {
    // The stop signal first, so the run's next event stops it; then the run is dropped.
    stop.raise();
    task.abort();
    // Being asked to stop is the normal way to end following, so it counts as success whatever the
    // receiving had set.
    status = 0;
  }
  // The task must be over before the fetcher is closed and the locals it points to go away. This
  // holds after an abort too, as the coroutine may still be running when abort returns.
  rtm.block_on(task.join());
  rtm.block_on(tp::close_fetcher(std::move(*fetcher), true));
  rtm.shutdown();
  ::close(done);
  return status;
}

probe::Registration receive_reg{"receive", kReceiveUsage, receive_command};

}  // namespace
