/*
 * Drives a download as a loop of connect, round and close, and keeps it going over interruptions
 * and newer versions. download_run first settles the joined row in the store, then binds the steps
 * to one shared connection slot and hands them to run_rounds, which reads the row and record floor
 * again before each connect. After a partial version the loop waits in follow_versions until the
 * owner's record has a higher seq, then goes round again. Retry state, received count and told
 * flags live in a DownloadRun that outlasts the single rounds. The waits on the stop signal and
 * the progress report stand apart from this loop.
 */
#include "core/download/run/run.h"

#include "core/download/round/blocking.h"
#include "core/manifest/record.h"
#include "core/paths/paths.h"
#include "core/shown_text/shown_text.h"
#include "core/transport/peer/report_send.h"
#include "platform/runtime/select.h"

namespace brennoak::core::download {

// The returned report holds references to all three arguments, so they must outlive it. seq and
// since are read when a report is made, so it carries their values of that moment. A null error
// means the owner answered.
ReachabilityReport reachability_relay(const std::function<void(RunnerMessage)>& sink, const std::uint64_t& seq,
                                      const AwaySince& since) {
  return [&sink, &seq, &since](const TransportError* error) {
    if (!error) {
      sink(RunnerMessage(runner_message::UpToDate{seq}));
      return;
    }
    std::optional<std::string> text;
    // A vorle no longer shared is told as such, never with the error's words.
    if (!error->is<transport_error::UnknownVorle>()) text = shown_text(error->message());
    sink(RunnerMessage(runner_message::OwnerAway{since, std::move(text)}));
  };
}

namespace tp = transport::peer;
using runtime::Task;
using namespace std::chrono_literals;

namespace {

DownloadError cancelled() { return download_error::Cancelled{}; }

// An empty sleep function means the runtime's real timer; tests pass one that records the pause.
Task<void> sleep_with(const std::function<Task<void>(Clock::duration)>& sleep, Clock::duration d) {
  if (sleep) {
    co_await sleep(d);
  } else {
    co_await runtime::sleep_for(d);
  }
}

}  // namespace

// ---- waits on the stop signal ----

Task<void> wait_woken(const StopSignal& stop) {
  // The waiter is taken before stopped() is first read, so a stop raised between the check and the
  // wait meets a waiter that already exists.
  auto waiter = stop.waiter();
  while (!stop.stopped()) {
    // Returning means "stopped" to the callers, so a lost writer must not end this wait. It sleeps
    // in very long stretches instead, unless the stop was raised before the writer went.
    if (!co_await waiter.changed()) {
      // The signal's writer is gone; nothing can raise it any more.
      if (!stop.stopped()) co_await runtime::sleep_for(std::chrono::hours(24 * 365));
    }
  }
}

// True when the full delay has passed, false when the stop came first or was already raised on
// entry.
Task<bool> sleep_or_woken(Clock::duration delay, const StopSignal& stop) {
  if (stop.stopped()) co_return false;
  auto slept = runtime::sleep_for(delay);
  // The signal is passed as a parameter and not captured: the lambda object is gone once this
  // statement ends, while a parameter lives in the coroutine's own frame.
  auto woken = [](const StopSignal* s) -> Task<bool> {
    co_await wait_woken(*s);
    co_return true;
  }(&stop);
  auto r = co_await runtime::select(std::move(slept), std::move(woken));
  // Index 0 is the sleep because it is the first argument of select.
  co_return r.index() == 0;
}

// ---- following ----

Task<std::expected<std::uint64_t, DownloadError>> follow_versions(Clock::duration interval, FollowSource source,
                                                                  const Ticket& vorle, ReachabilityReport report,
                                                                  std::uint64_t seq) {
  // True while the owner is known to be away. It limits the reports to one when a spell begins and
  // one when it ends, however many polls fail in between.
  bool told = false;
  for (;;) {
    auto polled = co_await source.poll();
    if (polled) {
      // A record that is not accepted ends the following with an error, unlike a failed poll,
      // which is tried again. It is checked before the owner is told as back, so a rejected record
      // does not count as a return.
      auto record = accept_manifest_record(*polled, vorle.vorle_id, vorle);
      if (!record) {
        source.drop(false);
        co_return std::unexpected(DownloadError(download_error::RecordRejected{record.error()}));
      }
      if (told) {
        told = false;
        if (report) report(nullptr);
      }
      // Only a higher seq counts: after a partial version 4, a record with seq 4 leads to another
      // wait and one with seq 5 ends the loop.
      if (record->seq > seq) {
        source.drop(true);
        co_return record->seq;
      }
    } else if (!told) {
      told = true;
      if (report) report(&polled.error());
    }
    // Reached after an unchanged record and after a failed poll alike. The sleep stands at the
    // end, so the first poll is made without waiting.
    co_await sleep_with(source.sleep, interval);
  }
}

FollowSource fetcher_follow_source(const tp::Fetcher& fetcher, const Ticket& vorle) {
  // One connection slot shared by poll and drop. It is filled by the first poll and used again by
  // later ones. The fetcher is held by pointer and must outlive the source, while the vorle is
  // copied.
  auto kept = std::make_shared<std::optional<tp::FetchConnection>>();
  const tp::Fetcher* f = &fetcher;
  FollowSource source;
  source.poll = [kept, f, vorle]() -> Task<std::expected<SignedManifestRecord, TransportError>> {
    if (!*kept) {
      auto c = co_await tp::start_fetcher(*f, vorle);
      if (!c) co_return std::unexpected(c.error());
      kept->emplace(std::move(*c));
    }
    auto r = co_await tp::fetch_record(**kept, vorle.vorle_id);
    if (!r) {
      tp::close_fetch_connection(std::move(**kept));
      // Moving the connection out leaves the optional engaged, so it takes the reset to make the
      // next poll connect anew.
      kept->reset();
    }
    co_return r;
  };
  source.drop = [kept](bool bye) {
    if (!*kept) return;
    // Without "bye" the connection is simply dropped; closing it is all the same to the owner.
    (void)bye;
    tp::close_fetch_connection(std::move(**kept));
    kept->reset();
  };
  return source;
}

// ---- the run ----

Task<std::expected<RunOutcome, DownloadError>> run_rounds(RunSteps steps, DownloadRun& run, const EventSink& sink,
                                                          RoomHandle* room) {
  // True means the listener asks to stop, and the callers below turn that into a cancellation.
  // Without a sink nothing asks.
  auto tell = [&](DownloadEvent e) { return sink ? sink(e) : false; };
  for (;;) {
    // Read anew on each pass, so the next round starts from the row and floor as they are after
    // the previous one.
    auto joined = co_await steps.read_joined();
    if (!joined) co_return std::unexpected(joined.error());

    auto connected = co_await steps.connect();
    if (!connected) {
      // Once a partial version has landed, an unreachable owner is waited out at the follow
      // interval. These waits leave the retry state alone and so use up no retries.
      if (run.following && connected.error().is<transport_error::Unreachable>()) {
        if (!run.unreachable_told) {
          run.unreachable_told = true;
          if (tell(event::OwnerUnreachable{connected.error()})) co_return std::unexpected(cancelled());
        }
        co_await sleep_with(steps.sleep, kFollowInterval);
        continue;
      }
      co_return std::unexpected(DownloadError(connected.error()));
    }
    if (run.unreachable_told) {
      run.unreachable_told = false;
      if (tell(event::OwnerReachable{})) {
        // The connection is already open at this point and no round will follow to close it, so it
        // is closed before leaving.
        steps.close();
        co_return std::unexpected(cancelled());
      }
    }

    auto round = co_await steps.round(run, joined->first, joined->second, sink);
    // Closed whatever the result was, so no connection is held through a retry pause or while the
    // follow step uses its own.
    steps.close();

    if (round) {
      if (auto* done = std::get_if<VersionDone>(&*round)) {
        RunOutcome out;
        out.seq = done->seq;
        out.files = done->files;
        out.bytes = done->bytes;
        // The total over all rounds of this run, failed ones included, and not just what the last
        // round brought in.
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
      // Nothing in the loop clears this, so unreachable connects are waited out for the rest of
      // the run.
      run.following = true;
      if (tell(event::PartialVersionDone{seq})) co_return std::unexpected(cancelled());
      // A report returns nothing, so a stop asked for by the sink is remembered here and looked at
      // once follow has returned. Shared ownership keeps the flag valid for as long as the report
      // exists.
      auto stop_asked = std::make_shared<bool>(false);
      ReachabilityReport report = [&tell, stop_asked](const TransportError* e) {
        const bool stop = e ? tell(event::OwnerUnreachable{*e}) : tell(event::OwnerReachable{});
        *stop_asked = *stop_asked || stop;
      };
      // The seq that comes back is not passed on. The loop starts over, and the next round works
      // from a fresh row and floor.
      auto newer = co_await steps.follow(seq, std::move(report));
      if (!newer) co_return std::unexpected(newer.error());
      if (*stop_asked) co_return std::unexpected(cancelled());
      continue;
    }

    const DownloadError& error = round.error();
    // Asked only after a cancellation, because taking the problem also removes it from the room.
    // Without a room or a kept problem the cancellation falls through to the retry rules, which
    // end the run.
    if (error.is<download_error::Cancelled>() && room) {
      // A refused room claim is the room's problem, not a stop by the user.
      if (auto problem = room->take_problem()) co_return std::unexpected(DownloadError(download_error::NoRoom{*problem}));
    }
    // Given the running total and not the bytes of this round, since progress is judged by
    // comparing totals between failures.
    auto step = decide_retry(run.retry, error, run.current_version, run.received->load());
    // Comes before the telling, so the failure that ends the run reaches the caller once, as the
    // returned error.
    if (!step.again) co_return std::unexpected(error);
    if (step.tell_interrupted) {
      const auto* t = error.get<TransportError>();
      std::string text = t ? t->message() : error.message();
      if (tell(event::TransferInterrupted{std::move(text)})) co_return std::unexpected(cancelled());
    }
    if (step.delay.count() > 0) co_await sleep_with(steps.sleep, step.delay);
  }
}

// Makes the joined row fit this run in one blocking job: adds it when there is none, otherwise
// brings folder and program up to date. Everything the job needs is captured by value, because it
// runs outside this coroutine.
Task<std::expected<void, DownloadError>> load_joined(runtime::Runtime& rt, std::shared_ptr<store::StateStore> store,
                                                     const VorleId& id, std::filesystem::path folder, std::uint64_t now_ms,
                                                     store::OwningProgram kind) {
  auto job = [store, id, folder, now_ms, kind]() -> std::expected<void, DownloadError> {
    auto row = store->joined_vorle(id);
    if (!row) return std::unexpected(DownloadError(row.error()));
    if (!*row) {
      store::JoinedVorle fresh;
      fresh.vorle_id = id;
      fresh.output_dir = folder;
      // The row stores a signed time, so a larger value is cut to INT64_MAX instead of turning
      // negative.
      fresh.joined_at_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms, INT64_MAX));
      fresh.kind = kind;
      auto added = store->add_joined_vorle(fresh);
      if (!added) {
        // The lookup above found no joined row, yet the store says the vorle exists. That
        // combination is reported as a vorle still being forgotten.
        if (std::holds_alternative<store::StoreError::VorleExists>(added.error().value))
          return std::unexpected(DownloadError(download_error::BeingForgotten{}));
        return std::unexpected(DownloadError(added.error()));
      }
      return {};
    }
    const store::JoinedVorle& r = **row;
    // Checked before any write, so a refused run leaves the row as it was. The other direction is
    // allowed: App may take over a row of Cli, and the kind is then changed below.
    if (r.kind == store::OwningProgram::App && kind == store::OwningProgram::Cli)
      return std::unexpected(DownloadError(download_error::ReceivedByApp{r.output_dir}));
    if (!same_path(r.output_dir, folder)) {
      if (auto ok = store->set_output_dir(id, folder); !ok) return std::unexpected(DownloadError(ok.error()));
    }
    if (r.kind != kind) {
      if (auto ok = store->update_joined(id, store::JoinedChange{store::JoinedChange::Kind{kind}}); !ok)
        return std::unexpected(DownloadError(ok.error()));
    }
    return {};
  };
  co_return co_await blocking(rt, std::move(job));
}

Task<std::expected<RunOutcome, DownloadError>> download_run(RunInputs in) {
  const std::uint64_t now = in.now_ms ? in.now_ms() : 0;
  auto loaded = co_await load_joined(*in.rt, in.store, in.vorle.vorle_id, in.folder, now, in.kind);
  if (!loaded) co_return std::unexpected(loaded.error());

  DownloadRun run;
  EventSink sink = event_sink_adapter(*in.stop, in.room, in.sink);
  // The slot for the run's connection: connect fills it, round uses it, close empties it. It is
  // shared because the round also gets it as keep_alive.
  auto kept = std::make_shared<std::optional<tp::FetchConnection>>();
  // The steps are coroutine lambdas that read their captures through the lambda object while
  // suspended. run_rounds takes them by value and so keeps them alive until the loop ends.
  RunSteps steps;
  runtime::Runtime* rt = in.rt;
  auto store = in.store;
  const VorleId id = in.vorle.vorle_id;
  steps.read_joined = [rt, store, id]()
      -> Task<std::expected<std::pair<store::JoinedVorle, std::optional<store::VersionRef>>, DownloadError>> {
    auto job = [store, id]()
        -> std::expected<std::pair<store::JoinedVorle, std::optional<store::VersionRef>>, DownloadError> {
      auto row = store->joined_vorle(id);
      if (!row) return std::unexpected(DownloadError(row.error()));
      // load_joined has made sure of the row, so a missing one here was removed during the run.
      // The run then ends and does not add it again.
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
  steps.close = [kept]() {
    if (!*kept) return;
    tp::close_fetch_connection(std::move(**kept));
    kept->reset();
  };
  auto stop_flag = in.stop->flag();
  const std::filesystem::path folder = in.folder;
  const std::optional<std::uint64_t> relay_limit = in.relay_limit;
  auto busy = in.busy;
  steps.round = [rt, kept, store, vorle, folder, stop_flag, relay_limit, busy](
                    DownloadRun& r, const store::JoinedVorle& joined, const std::optional<store::VersionRef>& floor,
                    const EventSink& sink) -> Task<std::expected<RoundOutcome, DownloadError>> {
    RoundInputs ri;
    ri.rt = rt;
    // Needs a filled slot. run_rounds ensures that by calling round only after a successful
    // connect.
    ri.connection = &**kept;
    ri.store = store;
    ri.vorle = vorle;
    ri.joined = joined;
    ri.floor = floor;
    ri.folder = folder;
    ri.received = r.received;
    ri.stop = stop_flag;
    // This and the pointers below lead into the DownloadRun, so what a round changes there is seen
    // by the retry decision and by the next round.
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
    // Following opens connections of its own through this source and leaves the run's slot empty.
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

// ---- the progress report ----

Task<ReportOutcome> reporter(const ProgressReporter& c, std::uint64_t seq, ReportState state) {
  // Gathers, seals and sends one report. Each step that fails gives its own outcome kind with a
  // text, so the caller gets a ReportOutcome and no error to pass on. c is held by reference and
  // must outlive the task.
  auto store = c.store;
  const VorleId id = c.vorle.vorle_id;
  const std::uint64_t now = c.now_ms ? c.now_ms() : 0;
  auto job = [store, id, now]() -> std::expected<tp::ReportInputs, DownloadError> {
    auto r = tp::gather_report_inputs(*store, id, now);
    if (!r) return std::unexpected(DownloadError(r.error()));
    return *r;
  };
  auto inputs = co_await blocking(*c.rt, std::move(job));
  if (!inputs) co_return ReportOutcome{ReportOutcomeKind::StoreFailed, inputs.error().message()};
  Report report;
  report.counter = inputs->counter;
  report.seq = seq;
  report.state = state;
  report.everything = inputs->everything;
  report.kind = c.computer_kind;
  report.name = inputs->name;
  auto sealed = seal_report(report, *c.reader_key, id, c.vorle.vorle_key);
  if (!sealed) co_return ReportOutcome{ReportOutcomeKind::SealFailed, sealed.error().message()};
  Task<std::expected<void, TransportError>> send =
      c.send ? c.send(std::move(*sealed)) : tp::send_report(c.endpoint, c.vorle, *sealed);
  // The time limit covers the sending alone; gathering and sealing are done by now. The result has
  // two layers: the outer one is empty when time ran out, the inner one holds the transport's own
  // error.
  auto done = co_await runtime::timeout(std::chrono::duration_cast<Clock::duration>(kReportTimeLimit), std::move(send));
  if (!done) co_return ReportOutcome{ReportOutcomeKind::TimedOut, "the report was not sent in time"};
  if (!*done) co_return ReportOutcome{ReportOutcomeKind::SendFailed, done->error().message()};
  co_return ReportOutcome{ReportOutcomeKind::Sent, {}};
}

}  // namespace brennoak::core::download
