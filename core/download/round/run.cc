/*
 * Downloads a vorle by repeating rounds until one completes a full version or an error is final.
 * download_run loads the saved row and wires the steps to the real store, fetcher and round;
 * run_rounds drives them, each pass reading the row, connecting, running a round and closing.
 * After a partial version it waits for a newer one, and after an error it asks decide_retry. What
 * must outlast a pass, such as retry counts, the current version and bytes received, lives in
 * DownloadRun, while the open connection sits in a slot that connect fills and close empties.
 */
#include "core/download/round/run.h"

#include <utility>

#include "core/download/round/blocking.h"
#include "core/download/round/joined.h"
#include "core/download/round/receive.h"

namespace brennoak::core::download {

namespace tp = transport::peer;
using runtime::Task;
using namespace std::chrono_literals;

// Sorts an error into a step of retry, delay and whether to tell the user, and updates the
// counters in state. Errors outside the transport, and transport errors not named here, get the
// empty step.
RetryStep decide_retry(RetryState& state, const DownloadError& error,
                       std::optional<std::uint64_t> current_version, std::uint64_t received) {
  if (error.is<download_error::SeekingDirectPath>()) return {true, 0ms, false};
  const auto* transport = error.get<TransportError>();
  if (!transport) return {};
  // No counter is touched, so an owner that is not ready is asked again for as long as it says so.
  if (transport->is<transport_error::NotReady>()) return {true, 250ms, false};
  if (transport->is<transport_error::Refused>() || transport->is<transport_error::OwnerFailed>()) {
    // The refusal is saved with its version so that the next round can tell whether a newer one is
    // offered. If one is still saved, no round has taken it since, and a second refusal ends the
    // run, as does an eleventh in all.
    if (state.refused_count < 10 && !state.refused) {
      ++state.refused_count;
      state.refused.emplace(current_version, error);
      return {true, 0ms, false};
    }
    return {};
  }
  if (transport->is<transport_error::Interrupted>()) {
    // Progress means bytes received since the last interruption, not since the run began.
    const bool progress = received > state.received_at_failure;
    // From attempts 0 and with no new bytes, the waits are 1, 2, 3, 4 and 5 seconds, and the sixth
    // interruption is final. If bytes did arrive, say 900 now against 700 before, attempts goes
    // back to 0, is raised to 1, and the wait is 1 second again.
    if (state.attempts < 5 || progress) {
      if (progress) state.attempts = 0;
      ++state.attempts;
      state.received_at_failure = received;
      return {true, std::chrono::seconds(state.attempts), true};
    }
    return {};
  }
  return {};
}

// run and sink are held by reference and must outlive the task; room may be null. Wherever an
// event is told, an answer of true ends the run as cancelled.
Task<std::expected<RunOutcome, DownloadError>> run_rounds(RunSteps steps, DownloadRun& run, const EventSink& sink,
                                                          RoomHandle* room) {
  auto tell = [&](DownloadEvent e) { return sink ? sink(e) : false; };
  for (;;) {
    // Read again on each pass, since a round may have recorded a completed version or raised the
    // floor.
    auto joined = co_await steps.read_joined();
    if (!joined) co_return std::unexpected(joined.error());

    auto connected = co_await steps.connect();
    if (!connected) {
      // Only a run that already finished a partial version waits for an unreachable owner, without
      // limit and telling it once. Before that, the same error ends the run.
      if (run.following && connected.error().is<transport_error::Unreachable>()) {
        if (!run.unreachable_told) {
          run.unreachable_told = true;
          if (tell(event::OwnerUnreachable{connected.error()})) co_return std::unexpected(cancelled_error());
        }
        co_await sleep_with(steps.sleep, kFollowInterval);
        continue;
      }
      // An owner that turned the dial away at its door ("busy") is asked again later, as one
      // that refused on the connection is.
      if (!connected.error().is<transport_error::Interrupted>()) co_return std::unexpected(DownloadError(connected.error()));
    }
    // A dial turned away goes on as a round that failed with its error.
    std::expected<RoundOutcome, DownloadError> round;
    if (!connected) {
      round = std::unexpected(DownloadError(connected.error()));
    } else {
      // Reported only if the owner was told to be unreachable before, so the two events come in
      // pairs. The connection is already open here, so a stop has to close it.
      if (run.unreachable_told) {
        run.unreachable_told = false;
        if (tell(event::OwnerReachable{})) {
          steps.close();
          co_return std::unexpected(cancelled_error());
        }
      }
      round = co_await steps.round(run, joined->first, joined->second, sink);
      // Closed before the outcome is looked at, so no connection stays open while following or
      // waiting to retry.
      steps.close();
    }

    if (round) {
      if (auto* done = std::get_if<VersionDone>(&*round)) {
        RunOutcome out;
        out.seq = done->seq;
        out.files = done->files;
        out.bytes = done->bytes;
        // The total of the whole run, including rounds that failed, while the other figures come
        // from the last round.
        out.received = run.received->load();
        out.in_place = done->in_place;
        out.kept = done->kept;
        out.other_name_files = done->other_name_files;
        out.unsavable = done->unsavable;
        out.left_out_files = done->left_out_files;
        out.recorded_complete = done->recorded_complete;
        co_return out;
      }
      const std::uint64_t seq = std::get<VersionPartial>(*round).seq;
      run.following = true;
      if (tell(event::PartialVersionDone{seq})) co_return std::unexpected(cancelled_error());
      // The report returns nothing, so a stop answer is kept in this flag and acted on once follow
      // returns. A later answer of false does not clear it.
      auto stop_asked = std::make_shared<bool>(false);
      ReachabilityReport report = [&tell, stop_asked](const TransportError* e) {
        const bool stop = e ? tell(event::OwnerUnreachable{*e}) : tell(event::OwnerReachable{});
        *stop_asked = *stop_asked || stop;
      };
      auto newer = co_await steps.follow(seq, std::move(report));
      if (!newer) co_return std::unexpected(newer.error());
      if (*stop_asked) co_return std::unexpected(cancelled_error());
      // The number found is not passed on; the next pass connects and lets the round establish the
      // version itself.
      continue;
    }

    const DownloadError& error = round.error();
    if (error.is<download_error::Cancelled>() && room) {
      // A refused room claim is the room's problem, not a stop by the user.
      if (auto problem = room->take_problem()) co_return std::unexpected(DownloadError(download_error::NoRoom{*problem}));
    }
    auto step = decide_retry(run.retry, error, run.current_version, run.received->load());
    if (!step.again) co_return std::unexpected(error);
    if (step.tell_interrupted) {
      const auto* t = error.get<TransportError>();
      std::string text = t ? t->message() : error.message();
      if (tell(event::TransferInterrupted{std::move(text)})) co_return std::unexpected(cancelled_error());
    }
    // A zero delay goes straight to the next pass without involving the timer.
    if (step.delay.count() > 0) co_await sleep_with(steps.sleep, step.delay);
  }
}

Task<std::expected<RunOutcome, DownloadError>> download_run(RunInputs in) {
  const std::uint64_t now = in.now_ms ? in.now_ms() : 0;
  auto loaded = co_await load_joined(*in.rt, in.store, in.vorle.vorle_id, in.folder, now, in.kind);
  if (!loaded) co_return std::unexpected(loaded.error());

  DownloadRun run;
  EventSink sink = event_sink_adapter(*in.stop, in.room, in.sink);
  // Shared by the connect, close and round steps. Being on the heap, the connection keeps its
  // address while the closures are copied or moved.
  auto kept = std::make_shared<std::optional<tp::FetchConnection>>();
  RunSteps steps;
  runtime::Runtime* rt = in.rt;
  auto store = in.store;
  const VorleId id = in.vorle.vorle_id;
  steps.read_joined = [rt, store, id]()
      -> Task<std::expected<std::pair<store::JoinedVorle, std::optional<store::VersionRef>>, DownloadError>> {
    // The job owns copies of the store pointer and the id because it runs on the blocking pool,
    // away from this frame.
    auto job = [store, id]()
        -> std::expected<std::pair<store::JoinedVorle, std::optional<store::VersionRef>>, DownloadError> {
      auto row = store->joined_vorle(id);
      if (!row) return std::unexpected(DownloadError(row.error()));
      // A row that has vanished since loading is an error here, not an empty result.
      if (!*row) return std::unexpected(DownloadError(store::StoreError{store::StoreError::VorleNotFound{}}));
      auto floor = store->record_floor(id);
      if (!floor) return std::unexpected(DownloadError(floor.error()));
      return std::pair{**row, *floor};
    };
    co_return co_await blocking(*rt, std::move(job));
  };
  const tp::Fetcher* fetcher = in.fetcher;
  const Ticket vorle = in.vorle;
  steps.connect = [kept, fetcher, vorle]() -> Task<std::expected<void, TransportError>> {
    auto c = co_await tp::start_fetcher(*fetcher, vorle);
    if (!c) co_return std::unexpected(c.error());
    kept->emplace(std::move(*c));
    co_return std::expected<void, TransportError>{};
  };
  // Does nothing on an empty slot, so calling it twice is harmless.
  steps.close = [kept]() {
    if (!*kept) return;
    tp::close_fetch_connection(std::move(**kept));
    kept->reset();
  };
  auto stop_flag = in.stop->flag();
  const std::filesystem::path folder = in.folder;
  const std::optional<std::uint64_t> relay_limit = in.relay_limit;
  auto busy = in.busy;
  auto disks = in.disks;
  steps.round = [rt, kept, store, vorle, folder, disks, stop_flag, relay_limit, busy](
                    DownloadRun& r, const store::JoinedVorle& joined, const std::optional<store::VersionRef>& floor,
                    const EventSink& sink) -> Task<std::expected<RoundOutcome, DownloadError>> {
    RoundInputs ri;
    ri.rt = rt;
    // Valid only between connect and close; run_rounds calls this step only after a successful
    // connect.
    ri.connection = &**kept;
    ri.store = store;
    ri.vorle = vorle;
    ri.joined = joined;
    ri.floor = floor;
    ri.folder = folder;
    ri.disks = disks;
    ri.received = r.received;
    ri.stop = stop_flag;
    // Pointers into the run's own state, so a refusal or version set in one round is there for the
    // next and for decide_retry.
    ri.retry = &r.retry;
    ri.current_version = &r.current_version;
    ri.sink = sink;
    ri.path_state = &r.path_state;
    ri.relay_limit = relay_limit;
    ri.keep_alive = kept;
    ri.busy = busy;
    co_return co_await download_round(std::move(ri));
  };
  steps.follow = [fetcher, vorle](std::uint64_t seq, ReachabilityReport report)
      -> Task<std::expected<std::uint64_t, DownloadError>> {
    auto source = fetcher_follow_source(*fetcher, vorle);
    co_return co_await follow_versions(kFollowInterval, std::move(source), vorle, std::move(report), seq);
  };
  auto result = co_await run_rounds(std::move(steps), run, sink, in.room);
  if (*kept) {
    tp::close_fetch_connection(std::move(**kept));
    kept->reset();
  }
  co_return result;
}

}  // namespace brennoak::core::download
