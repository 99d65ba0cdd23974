/*
 * Downloads and follows one vorle over a peer endpoint, and supplies the parts of receiving that
 * work without a driver. `RealDriver` needs a successful `open` before `download` or `follow`,
 * since both use the fetcher it makes, and `close` takes that fetcher away again. During a
 * download, raw events pass through a `StepMapper` to the caller's sink; a version found by
 * `follow` is kept until the next `download` announces it. The run claims space through a shared
 * `Room`, which can tell afterwards why a claim was refused.
 */
#include "app/receiving/driver.h"

#include <mutex>

#include "app/inhibit/inhibit.h"
#include "app/state/state.h"
#include "core/download/files/files.h"
#include "core/download/round/reporter.h"
#include "core/download/round/run.h"
#include "core/keys/keys.h"
#include "core/received/received.h"
#include "core/space/room.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/mod.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/select.h"

namespace brennoak::app::receiving {

namespace {
namespace dl = core::download;
namespace ev = core::download::event;
namespace st = core::download::step;
namespace tp = core::transport::peer;
using core::download::ReceiveEvent;
using core::download::Step;

// The secret key is new at each call, so an endpoint's identity is separate from the reader key
// that the reporter is given.
tp::EndpointOptions fresh_options(const DriverSettings& settings) {
  tp::EndpointOptions options(peer::SecretKey::generate());
  options.probe = tp::init_shared_probe();
  options.local_only = settings.local_only;
  options.bind_addr = settings.bind_addr;
  return options;
}

std::expected<void, std::string> as_sent(const dl::ReportOutcome& outcome) {
  if (outcome.kind == dl::ReportOutcomeKind::Sent) return {};
  return std::unexpected(outcome.message);
}

// The room ledger as the download's room handle; the last refused claim is kept for the runner,
// which classifies the run's failure with it.
class Room final : public dl::RoomHandle {
 public:
  explicit Room(std::shared_ptr<core::space::DownloadRoom> room) : room_(std::move(room)) {}
  bool claim(std::uint64_t bytes) override { return room_->claim_download_room(bytes); }
  void update(std::uint64_t arrived) override { room_->update_download_room(arrived); }
  void give_back() override { room_->give_back_download_room(); }
  // The download gets only the text; the typed error stays in `kept_` for `take_shortfall`. A
  // later problem replaces it, while a call that finds none leaves it in place.
  std::optional<std::string> take_problem() override {
    auto problem = room_->take_room_problem();
    if (!problem) return std::nullopt;
    std::lock_guard lock(mu_);
    kept_ = problem;
    return problem->message();
  }
  // Hands the kept error out once, as the exchange empties `kept_`. With nothing kept, the ledger
  // is asked directly, which covers a problem that `take_problem` never collected.
  std::optional<core::space::SpaceError> take_shortfall() {
    std::lock_guard lock(mu_);
    if (kept_) return std::exchange(kept_, std::nullopt);
    return room_->take_room_problem();
  }

 private:
  std::shared_ptr<core::space::DownloadRoom> room_;
  std::mutex mu_;
  std::optional<core::space::SpaceError> kept_;
};

class RealDriver final : public ReceiveDriver {
 public:
  // The app and its state are held as bare pointers, so both must outlive the driver.
  RealDriver(shell::App& app, RunnerInputs inputs, DriverSettings settings)
      : app_(&app),
        st_(&app.state<state::AppState>()),
        inputs_(std::move(inputs)),
        settings_(std::move(settings)) {
    // The disks are settled before the room is built, so that the room and each run use the same
    // object. The members are read here because the parameters have been moved from.
    disks_ = settings_.disks ? settings_.disks : std::make_shared<core::disk::SystemDisks>();
    room_ = std::make_shared<Room>(std::make_shared<core::space::DownloadRoom>(
        st_->data_folder, inputs_.folder, disks_, st_->store, inputs_.id));
  }

  runtime::Task<std::expected<void, std::string>> open() override {
    auto folder = core::received::joined_dir(st_->data_folder, inputs_.id);
    auto making = tp::new_fetcher(app_->runtime(), fresh_options(settings_), folder);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(made.error().message());
    // Set only on success: after a failed first `open` the pointer is still null, `close` has
    // nothing to do and `send_report` answers with an error.
    fetcher_ = std::make_shared<tp::Fetcher>(std::move(*made));
    co_return std::expected<void, std::string>{};
  }

  runtime::Task<std::expected<void, std::string>> close() override {
    if (!fetcher_) co_return std::expected<void, std::string>{};
    // The pointer is emptied before the await, so a second `close` or a report begun meanwhile
    // finds null and not a fetcher that is closing. The reset also destroys the object that
    // `download` lends out as a raw pointer, so a run must have ended before this.
    tp::Fetcher fetcher = std::move(*fetcher_);
    fetcher_.reset();
    auto closing = tp::close_fetcher(std::move(fetcher), true);
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(closed.error().message());
    co_return std::expected<void, std::string>{};
  }

  bool has_mark() override { return core::download::has_received_mark(inputs_.folder, inputs_.id.bytes); }

  runtime::Task<std::expected<std::uint64_t, core::DownloadError>> download(Sink sink) override {
    // Following found a newer version: the window says it is being fetched.
    if (auto newer = std::exchange(newer_, std::nullopt)) sink(Step{st::NewerVersion{*newer}});
    // A new mapper for each download, owned by the sink below, keeps the large file and the
    // declined flag of an earlier run out of this one.
    auto mapper = std::make_shared<StepMapper>();
    // `busy_` gets only a weak pointer, and the strong one is moved into the run's inputs below.
    // The weak one therefore expires when the run's last holder lets go, which `settled` waits
    // for; a strong copy kept in the driver would make it wait forever.
    auto token = std::make_shared<int>(0);
    {
      std::lock_guard lock(busy_mu_);
      busy_.push_back(token);
    }
    dl::RunInputs in;
    in.rt = &app_->runtime();
    // The fetcher, the room and the stop signal are lent as raw pointers, so the driver must stay
    // alive and open until the run has ended.
    in.fetcher = fetcher_.get();
    in.store = st_->store;
    in.now_ms = [] { return core::system_time_ms(); };
    in.vorle = inputs_.ticket;
    in.folder = inputs_.folder;
    in.disks = disks_;
    in.room = room_.get();
    in.kind = core::store::OwningProgram::App;
    in.stop = inputs_.stop.get();
    in.sink = [mapper, sink](const dl::DownloadEvent& e) {
      // An event can give no step, one or two: `RoomNeeded` after a declined start gives
      // `RoundBegins` and then `LocalNetworkNotice`.
      for (const auto& step : mapper->map(e)) sink(step);
    };
    in.busy = std::move(token);
    auto running = dl::download_run(std::move(in));
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return outcome->seq;
  }

  runtime::Task<std::expected<std::uint64_t, core::DownloadError>> follow(std::uint64_t seq,
                                                                          FollowCheck check) override {
    auto source = dl::fetcher_follow_source(*fetcher_, inputs_.ticket);
    // The error is copied out of the borrowed pointer; a null pointer reaches `check` as an empty
    // optional.
    dl::ReachabilityReport report = [check](const core::TransportError* e) {
      check(e ? std::optional<core::TransportError>(*e) : std::nullopt);
    };
    auto following = dl::follow_versions(dl::kFollowInterval, std::move(source), inputs_.ticket,
                                         std::move(report), seq);
    auto newer = co_await std::move(following);
    // Kept as well as returned, so that the next `download` sends `NewerVersion` ahead of its
    // run's own events.
    if (newer) newer_ = *newer;
    co_return newer;
  }

  std::optional<core::space::SpaceError> take_room_shortfall() override { return room_->take_shortfall(); }
  void give_back_room() override { room_->give_back(); }

  runtime::Task<std::expected<void, std::string>> send_report(std::uint64_t seq,
                                                              core::ReportState state) override {
    if (!fetcher_) co_return std::unexpected(std::string("the runner has no endpoint"));
    auto keying = reader_key();
    auto key = co_await std::move(keying);
    if (!key) co_return std::unexpected(key.error());
    dl::ProgressReporter reporter;
    reporter.vorle = inputs_.ticket;
    // Only lent: the shared pointer in `key` keeps the signing key alive in this coroutine's frame
    // until the report is done.
    reporter.reader_key = key->get();
    reporter.endpoint = fetcher_->endpoint;
    reporter.store = st_->store;
    reporter.rt = &app_->runtime();
    reporter.now_ms = [] { return core::system_time_ms(); };
    auto sending = dl::reporter(reporter, seq, state);
    auto sent = co_await std::move(sending);
    co_return as_sent(sent);
  }

  // Returns once no run's token is alive, which can be later than the end of the `download` task
  // if other work still holds one. A weak pointer gives no signal when it expires, hence the
  // polling. There is no time limit here; a caller that needs one must set it.
  runtime::Task<void> settled() override {
    for (;;) {
      bool busy = false;
      {
        // The scope ends before the sleep: a mutex must be unlocked by the thread that locked it,
        // and a coroutine may resume on another.
        std::lock_guard lock(busy_mu_);
        std::erase_if(busy_, [](const std::weak_ptr<int>& w) { return w.expired(); });
        busy = !busy_.empty();
      }
      if (!busy) co_return;
      auto waiting = runtime::sleep_for(std::chrono::milliseconds(10));
      co_await std::move(waiting);
    }
  }

 private:
  // The reader key the runner made at its start, read once.
  runtime::Task<std::expected<std::shared_ptr<const core::SigningKey>, std::string>> reader_key() {
    if (key_) co_return key_;
    auto* services = app_->try_state<Services>().get();
    auto* st = st_;
    auto id = inputs_.id;
    // Opening the key store can block, so it is kept off the runtime's workers. The lambda
    // captures copies and not `this`, so it does not need the driver, but the app's state must
    // still be there when it runs.
    auto reading = runtime::spawn_blocking(
        app_->runtime(), [services, st, id]() -> std::expected<std::shared_ptr<const core::SigningKey>, std::string> {
          if (!services || !services->open_keys) return std::unexpected(std::string("no key store"));
          auto secrets = services->open_keys(*st->store, st->data_folder);
          if (!secrets) return std::unexpected(secrets.error().message());
          auto key = core::received::read_reader_key(**secrets, id);
          if (!key) return std::unexpected(key.error().message());
          // A failed read and a key that is absent are separate cases: the first is the error
          // above, the second an empty value in a successful result.
          if (!*key) return std::unexpected(std::string("the vorle has no reader key"));
          return std::make_shared<const core::SigningKey>(std::move(**key));
        });
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error().message());
    // The outer result tells whether the blocking call itself completed, the inner one what it
    // answered. Only a key is cached, so after a failure the next report reads again.
    if (*read) key_ = **read;
    co_return std::move(*read);
  }

  shell::App* app_;
  state::AppState* st_;
  RunnerInputs inputs_;
  DriverSettings settings_;
  std::shared_ptr<core::disk::Disks> disks_;  // the room's, also for the block size it counts in
  std::shared_ptr<Room> room_;
  std::shared_ptr<tp::Fetcher> fetcher_;
  std::optional<std::uint64_t> newer_;
  std::shared_ptr<const core::SigningKey> key_;
  std::mutex busy_mu_;
  // One entry for each download begun; expired ones are removed only in `settled`.
  std::vector<std::weak_ptr<int>> busy_;
};

// One sleep-inhibitor slot served by a task of its own, so that wants are applied in order.
std::function<void(bool)> inhibitor_slot(runtime::Runtime& rt) {
  auto [tx, rx] = runtime::channel<bool>(64);
  // The receiver is a parameter and not a capture: parameters move into the coroutine's frame,
  // while captures would die with this temporary lambda at the end of the statement.
  auto body = [](runtime::Receiver<bool> rx) -> runtime::Task<void> {
    inhibit::InhibitorSlot slot;
    for (;;) {
      auto next = rx.recv();
      auto want = co_await std::move(next);
      if (!want) break;
      auto applying = inhibit::sleep_inhibitor(slot, *want);
      co_await std::move(applying);
    }
    slot.reset();
  }(std::move(rx));
  rt.spawn(std::move(body));
  // Shared because `std::function` needs a copyable callable. Once the last copy is gone the
  // channel closes, `recv` yields nothing and the task above resets its slot.
  auto sender = std::make_shared<runtime::Sender<bool>>(std::move(tx));
  // The result is dropped, so the caller is not told when a want could not be queued.
  return [sender](bool want) { (void)sender->try_send(want); };
}

// Sends one report without a driver, over an endpoint bound for it alone. Ticket and key are taken
// by value because the caller's references may be gone when the coroutine resumes; `&key` below
// points into this frame.
runtime::Task<std::expected<void, std::string>> one_report(runtime::Runtime* rt,
                                                          std::shared_ptr<core::store::StateStore> store,
                                                          DriverSettings settings, core::Ticket ticket,
                                                          core::SigningKey key, std::uint64_t seq,
                                                          core::ReportState state) {
  auto options = fresh_options(settings);
  auto binding = tp::bind_endpoint({}, options);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(bound.error().message());
  dl::ProgressReporter reporter;
  reporter.vorle = ticket;
  reporter.reader_key = &key;
  reporter.endpoint = *bound;
  reporter.store = store;
  reporter.rt = rt;
  reporter.now_ms = [] { return core::system_time_ms(); };
  auto sending = dl::reporter(reporter, seq, state);
  auto sent = co_await std::move(sending);
  // Closed whether or not the report was sent; the outcome becomes the answer only afterwards.
  auto closing = bound->close();
  co_await std::move(closing);
  co_return as_sent(sent);
}

}  // namespace

// Keeps state between calls, so events must come in the order the run sent them.
std::vector<ReceiveEvent> StepMapper::map(const dl::DownloadEvent& event) {
  std::vector<ReceiveEvent> out;
  auto step = [&](auto s) { out.emplace_back(Step{std::move(s)}); };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::RoundStarted>) {
          // Gives no step, only a fresh start: a large file left unfinished by the last round must
          // not claim a file of this one.
          declined_ = e.local_network_declined;
          large_.reset();
        } else if constexpr (std::is_same_v<T, ev::RoomNeeded>) {
          step(st::RoundBegins{e.bytes});
          // The round's beginning clears the flag; a declined start is told after it.
          if (declined_) step(st::LocalNetworkNotice{true});
        } else if constexpr (std::is_same_v<T, ev::LocalNetworkDeclinedChanged>) {
          declined_ = e.declined;
          step(st::LocalNetworkNotice{e.declined});
        } else if constexpr (std::is_same_v<T, ev::SavedLineFound>) {
          step(st::SavedElsewhere{e.files, e.path, e.saved_as});
        } else if constexpr (std::is_same_v<T, ev::TopEntries>) {
          step(st::ListingReceived{e.manifest});
        } else if constexpr (std::is_same_v<T, ev::ListingReceived>) {
          step(st::VersionListed{e.seq});
        } else if constexpr (std::is_same_v<T, ev::NewerVersionOffered>) {
          step(st::NewerVersion{e.seq});
        } else if constexpr (std::is_same_v<T, ev::LargeFileStarted>) {
          large_ = e.saved_as;
          step(st::BatchBegins{e.size, e.present});
        } else if constexpr (std::is_same_v<T, ev::FileProgress>) {
          step(st::BatchProgress{e.received});
        } else if constexpr (std::is_same_v<T, ev::FileFetched>) {
          // Only the file that began the batch ends it. After "big" has started, "small" of 40
          // bytes gives `BytesDone` 40 and the batch stays open; "big" of 800 then gives
          // `BatchDone` 800, and a second "big" `BytesDone` 800.
          if (large_ && *large_ == e.saved_as) {
            large_.reset();
            step(st::BatchDone{e.size});
          } else {
            step(st::BytesDone{e.size});
          }
        } else if constexpr (std::is_same_v<T, ev::FileCopied>) {
          step(st::BytesDone{e.size});
        } else if constexpr (std::is_same_v<T, ev::OwnerUnreachable>) {
          // Following inside the run after a partial version: the owner went away.
          out.emplace_back(dl::Waiting{kFollowWait, dl::owner_away_reason(e.error)});
        } else {
          // The number is the event's position in the variant, so reordering the variant's types
          // changes it.
          step(st::Other{static_cast<int>(event.index())});
        }
      },
      event);
  return out;
}

std::shared_ptr<ReceiveDriver> make_real_driver(shell::App& app, const RunnerInputs& inputs,
                                                DriverSettings settings) {
  return std::make_shared<RealDriver>(app, inputs, std::move(settings));
}

ReceivingParts real_receiving_parts(runtime::Runtime& rt, std::shared_ptr<core::store::StateStore> store,
                                    DriverSettings settings) {
  // The callbacks hold their own copies of the settings but only a pointer to the runtime, which
  // must outlive them.
  ReceivingParts parts;
  parts.make_driver = [settings](shell::App& app, const RunnerInputs& inputs) {
    return make_real_driver(app, inputs, settings);
  };
  auto* runtime = &rt;
  parts.new_inhibitor_slot = [runtime] { return inhibitor_slot(*runtime); };
  parts.preview_endpoint = [settings] { return fresh_options(settings); };
  // Passed on as given, null included; the fallback to the system's disks is made inside each
  // driver.
  parts.disks = settings.disks;
  parts.send_one_report = [runtime, store, settings](const core::Ticket& ticket, const core::SigningKey& key,
                                                    std::uint64_t seq, core::ReportState state) {
    return one_report(runtime, store, settings, ticket, key, seq, state);
  };
  return parts;
}

}  // namespace brennoak::app::receiving
