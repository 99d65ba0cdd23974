/*
 * Answers the requests about received vorles: pausing, resuming, forgetting, listing, the
 * receiver's name, and what to get. Commands given a vorle id parse it first, then do their
 * database and key store work on a blocking thread and turn a failure there into words for the
 * user. Runner tasks, saved lines and listings are shared through Receivers, each behind its own
 * mutex, which is held just long enough to copy something out. A runner is stopped before its
 * vorle's row is marked paused or forgotten.
 */
#include "app/receiving/commands.h"
#include "app/receiving/jobs.h"

#include <thread>

#include "app/problems/problems.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "core/download/folder/folder.h"
#include "core/download/left_out/left_out.h"
#include "core/download/saved_lines/saved_lines.h"
#include "core/lock_file/lock_file.h"
#include "core/names/names.h"
#include "core/received/received.h"
#include "core/shown_text/shown_text.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::receiving {

namespace {
constexpr const char* kCommandsReportsTarget = "brennoak_app::receiving::reports";
using json = nlohmann::ordered_json;
using core::store::JoinedChange;

// Looks Services up when called, so jobs pass the app along and need no services pointer.
// Unregistered services and an empty open_keys give the same failure.
std::expected<std::shared_ptr<core::SecretStore>, ReceivingError> keys(shell::App* app,
                                                                       state::AppState* st) {
  auto services = app->try_state<Services>();
  if (!services || !services->open_keys) {
    return std::unexpected(ReceivingError(TextFailure{"the key store cannot be opened"}));
  }
  auto secrets = services->open_keys(*st->store, st->data_folder);
  if (!secrets) return std::unexpected(ReceivingError(secrets.error()));
  return *secrets;
}

json saved_lines_json(const SavedLines& s) {
  json lines = json::array();
  for (auto& l : s.lines) lines.push_back({{"path", l.path}, {"saved_as", l.saved_as}, {"files", l.files}});
  return {{"lines", lines}, {"more", s.more}, {"files", s.files}};
}

}  // namespace

// ---- the owner's one-off report ----

runtime::Task<void> send_owner_report(shell::App& app, core::VorleId id, core::ReportState state) {
  // Best effort: the method returns nothing and its failures end in a log record at most, so a
  // pause or a forget does not depend on the owner being reachable.
  auto* st = &app.state<state::AppState>();
  auto* parts = &app.state<ReceivingParts>();
  auto* a = &app;
  auto gathering = runtime::spawn_blocking(app.runtime(), [a, st, id]() -> Job<std::optional<OwnerReportInputs>> {
    // The function is copied out of Services, so it stays usable after the pointer is gone.
    // Without Services it stays empty and is passed on as such.
    decltype(Services::open_keys) open_keys;
    if (auto services = a->try_state<Services>()) open_keys = services->open_keys;
    return prepare_owner_report(open_keys, *st->store, st->data_folder, id);
  });
  auto gathered = flatten(co_await std::move(gathering));
  if (!gathered) {
    (void)receiving_error_words(gathered.error());  // logs its own record
    co_return;
  }
  if (!*gathered) co_return;  // no reader key: nothing to sign with
  if (!parts->send_one_report) {
    log::debug(kCommandsReportsTarget, "the owner was not told of a pause or a forget");
    co_return;
  }
  // A reference into `gathered`, which lives in this coroutine until the sending is over.
  auto& in = **gathered;
  auto sending = parts->send_one_report(in.ticket, in.reader_key, in.seq, state);
  // The limit matters because forget_received_vorle waits for this report before it goes on.
  auto awaited1 = runtime::timeout(parts->one_report_limit, std::move(sending));
  auto sent = co_await std::move(awaited1);
  // The outer result is empty when the time ran out, the inner one when the sending failed; both
  // are logged alike.
  if (!sent || !*sent) log::debug(kCommandsReportsTarget, "the owner was not told of a pause or a forget");
}

// ---- pausing and resuming ----

runtime::Task<Answer> pause_received(shell::App& app, std::string vorle_id) {
  auto parsed = windows::parse_vorle_id(vorle_id);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto id = *parsed;
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  std::optional<std::string> failure;
  {
    // Held to the end of this block, across the stop and the write, so whoever else takes this
    // guard cannot change the runner between the two.
    auto taking = RunnersGuard::take(*receivers);
    auto guard = co_await std::move(taking);
    std::shared_ptr<RunnerTask> task;
    bool found = false;
    {
      // A plain mutex, so it is held for the lookup alone and released before the next co_await.
      std::lock_guard map(receivers->runners_mu);
      auto it = receivers->runners.find(id);
      if (it != receivers->runners.end()) {
        found = true;
        // The task is taken out but the entry stays, so the vorle keeps its place in the map. The
        // task may be null already when the vorle was not running.
        task = std::exchange(it->second.task, nullptr);
      }
    }
    // The window asked about a vorle that has no entry, so its list is out of date; the event
    // makes it read the list again.
    if (!found) {
      emit_received_changed(app);
      co_return std::unexpected(std::string(kNotReceived));
    }
    // The runner is stopped before the row is written, so it no longer works on a vorle recorded
    // as paused.
    auto stopping = stop_runner(std::move(task));
    co_await std::move(stopping);
    auto recording = runtime::spawn_blocking(app.runtime(), [st, id]() -> Job<bool> {
      auto r = st->store->update_joined(id, JoinedChange{JoinedChange::Paused{true}});
      if (!r) return std::unexpected(ReceivingError(r.error()));
      return true;
    });
    auto recorded = flatten(co_await std::move(recording));
    if (recorded) {
      mark_receiver_paused(*receivers, id);
    } else {
      // The runner has been stopped by now and is not started again. The status says stopped, with
      // the reason, instead of claiming a pause that is not stored.
      failure = receiving_error_words(recorded.error());
      mark_receiver_stopped(app, *receivers, id, *failure);
    }
  }
  emit_received_changed(app);
  if (failure) co_return std::unexpected(*failure);
  auto* a = &app;
  // Spawned so that the answer does not wait for the owner's report. The app and the id are
  // parameters, not captures: captures live in the lambda object, which is gone at the end of this
  // statement, while parameters are copied into the coroutine.
  app.runtime().spawn([](shell::App* a, core::VorleId id) -> runtime::Task<void> {
    auto telling = send_owner_report(*a, id, core::ReportState::paused());
    co_await std::move(telling);
  }(a, id));
  co_return json(nullptr);
}

// Reads the ticket and the folder back from the key store and the row, then starts the receiver
// with them. A vorle without an entry in the runners is refused before any of that.
runtime::Task<Answer> resume_received(shell::App& app, std::string vorle_id) {
  auto parsed = windows::parse_vorle_id(vorle_id);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto id = *parsed;
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  auto asking = is_running(*receivers, id);
  if (!co_await std::move(asking)) co_return std::unexpected(std::string(kNotReceivedLower));
  auto* a = &app;
  auto reading = runtime::spawn_blocking(app.runtime(), [a, st, id]()
                                                            -> Job<std::pair<core::Ticket, std::filesystem::path>> {
    auto row = st->store->joined_vorle(id);
    if (!row) return std::unexpected(ReceivingError(row.error()));
    // The row can go between the check above and this read, so its absence is answered here as
    // well.
    if (!*row) return std::unexpected(ReceivingError(TextFailure{kNotReceivedLower}));
    auto secrets = keys(a, st);
    if (!secrets) return std::unexpected(secrets.error());
    auto ticket = saved_ticket(**secrets, id);
    if (!ticket) return std::unexpected(ticket.error());
    return std::pair{*ticket, (*row)->output_dir};
  });
  auto read = flatten(co_await std::move(reading));
  if (!read) co_return std::unexpected(receiving_error_words(read.error()));
  // This method does not change the row's paused mark itself. The last argument is true here,
  // where choose_what_to_get and add_received pass false.
  auto starting = start_receivers(app, id, read->first, read->second, true);
  co_await std::move(starting);
  co_return json(nullptr);
}

// ---- forgetting ----

runtime::Task<Answer> forget_received_vorle(shell::App& app, std::string vorle_id) {
  // The order is: refuse the companion's vorle, stop the runner and take its lock, tell the owner,
  // then forget under the lock. What happens after a failure depends on whether the row is still
  // there.
  auto parsed = windows::parse_vorle_id(vorle_id);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto id = *parsed;
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  auto* a = &app;

  // The companion program's vorle is not this application's to forget.
  auto asking = runtime::spawn_blocking(app.runtime(), [st, id]() -> Job<bool> {
    auto row = st->store->joined_vorle(id);
    if (!row) return std::unexpected(ReceivingError(row.error()));
    // No row gives false, so a forget goes on to forget_received even when the row is gone
    // already.
    return *row && (*row)->kind == core::store::OwningProgram::Cli;
  });
  auto companion = flatten(co_await std::move(asking));
  if (!companion) co_return std::unexpected(receiving_error_words(companion.error()));
  if (*companion) co_return std::unexpected(std::string(kNotReceived));

  // Stops the runner and brings back its download lock, or nothing when there was no entry or it
  // held none.
  auto removing = remove_runner(*receivers, id);
  auto lock = co_await std::move(removing);
  // Waited for, because the report is built from the row's store and the key store, which the job
  // below is about to clear of this vorle.
  auto telling = send_owner_report(app, id, core::ReportState::forgotten());
  co_await std::move(telling);

  // Shared because the lock can be moved but not copied, while the job takes its captures by copy.
  auto held = std::make_shared<std::optional<core::LockFile>>(std::move(lock));
  auto forgetting = runtime::spawn_blocking(app.runtime(), [a, st, id, held]() -> Job<bool> {
    std::optional<core::LockFile> lock = std::move(*held);
    // No runner had the lock, so it is taken from the file here. If somebody else holds it, the
    // answer is DownloadInUse and nothing is forgotten.
    if (!lock) {
      auto path = core::download_lock_path(st->data_folder, id);
      auto r = core::try_lock_file_twice(path);
      if (!r) return std::unexpected(ReceivingError(core::LockError(r.error())));
      lock = std::move(*r);
      if (!lock) return std::unexpected(ReceivingError(core::LockError(core::LockError::DownloadInUse{})));
    }
    auto secrets = keys(a, st);
    if (!secrets) return std::unexpected(secrets.error());
    auto r = core::received::forget_received(*st->store, **secrets, st->data_folder, id);
    if (!r) return std::unexpected(ReceivingError(r.error()));
    return true;  // the lock closes here, in every outcome
  });
  auto forgot = flatten(co_await std::move(forgetting));
  if (forgot) {
    emit_received_changed(app);
    co_return json(nullptr);
  }
  auto words = receiving_error_words(forgot.error());
  // forget_received can fail before or after the row is gone, so the row is looked up again to
  // decide where the words are shown.
  auto checking = runtime::spawn_blocking(app.runtime(), [st, id] {
    auto row = st->store->joined_vorle(id);
    return row && *row;
  });
  auto still = co_await std::move(checking);
  // With the row still there, the vorle returns to the list as stopped and carries the words
  // itself. Without it, or when the lookup failed, no list line could show them, so they appear as
  // a problem of their own.
  if (still && *still) {
    insert_stopped_receiver(app, *receivers, id, std::nullopt, "Forgetting it did not finish. " + words);
  } else {
    problems::show_problem(app, std::nullopt,
                           problems::VorleProblem::failed("Forgetting a vorle did not finish; Brennoak finishes it at its next start. " + words));
  }
  emit_received_changed(app);
  co_return std::unexpected(words);
}

// ---- the received list ----

runtime::Task<Answer> received(shell::App& app) {
  // Joins three sources: the saved lines kept in memory, the rows and file records in the
  // database, and the receivers' present status. The first is copied before the blocking job and
  // the last is read after it, so the job needs no lock on Receivers.
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  auto live = std::make_shared<std::map<core::VorleId, SavedLines>>();
  {
    std::lock_guard g(receivers->saved_lines_mu);
    // Summarised while the mutex is held, so the job gets its own copies and a receiver can go on
    // adding lines.
    for (auto& [id, lines] : receivers->saved_lines) (*live)[id] = saved_lines_summary(lines);
  }
  struct Row {
    core::store::JoinedVorle row;
    SavedLines saved;
    json left_out;
  };
  auto reading = runtime::spawn_blocking(app.runtime(), [st, live]() -> Job<std::vector<Row>> {
    auto rows = st->store->list_joined_vorles();
    if (!rows) return std::unexpected(ReceivingError(rows.error()));
    std::vector<Row> out;
    for (auto& r : *rows) {
      if (r.kind != core::store::OwningProgram::App) continue;
      Row row{r, {}, json::array()};
      // Lines in memory win over the database, even when there are none in the entry. They are
      // rebuilt from the stored file records just for vorles without such an entry.
      if (auto it = live->find(r.vorle_id); it != live->end()) {
        row.saved = it->second;
      } else {
        auto moved = st->store->moved_downloaded_files(r.vorle_id);
        if (!moved) return std::unexpected(ReceivingError(moved.error()));
        std::vector<core::download::SavedRecord> records;
        for (auto& f : *moved) records.push_back({f.path, f.saved_as});
        std::vector<SavedLine> lines;
        for (auto& l : core::download::list_saved_lines(std::move(records))) {
          lines.push_back({l.path, l.saved_as, l.files});
        }
        row.saved = saved_lines_summary(lines);
      }
      auto names = st->store->left_out_names(r.vorle_id);
      if (!names) return std::unexpected(ReceivingError(names.error()));
      for (auto& path : core::collect_entry_names(*names)) {
        auto here = st->store->downloaded_file_exists(r.vorle_id, path);
        if (!here) return std::unexpected(ReceivingError(here.error()));
        // For "Photos/2024" the name shown is "2024" and `inside` is "Photos"; for a name without
        // a slash `inside` is null.
        auto slash = path.rfind('/');
        json inside = slash == std::string::npos ? json(nullptr) : json(core::shown_text(path.substr(0, slash)));
        row.left_out.push_back({{"shown", core::shown_text(last_name(path))}, {"here", *here}, {"inside", inside}});
      }
      out.push_back(std::move(row));
    }
    return out;
  });
  auto read = flatten(co_await std::move(reading));
  // One unreadable row, name list or file record fails the whole list; no partial list is
  // returned.
  if (!read) co_return std::unexpected(receiving_error_words(read.error()));
  json list = json::array();
  for (auto& r : *read) {
    // Read after the database job, so the state can be newer than the row beside it.
    auto s = receiver_status(*receivers, r.row.vorle_id);
    list.push_back({{"id", windows::vorle_id_hex(r.row.vorle_id)},
                    {"name", core::received::shown_vorle_name(r.row.name, r.row.vorle_id)},
                    {"folder", r.row.output_dir.string()},
                    {"paused", r.row.paused},
                    {"saved_as", saved_lines_json(r.saved)},
                    {"left_out", r.left_out},
                    {"state", s.state},
                    {"message", s.message ? json(*s.message) : json(nullptr)},
                    {"done", s.done},
                    {"total", s.total},
                    {"since_ms", s.since_ms ? json(*s.since_ms) : json(nullptr)},
                    {"local_network_declined", s.local_network_declined}});
  }
  co_return list;
}

// ---- the receiver's name ----

runtime::Task<Answer> receiver_name(shell::App& app) {
  auto* st = &app.state<state::AppState>();
  auto reading = runtime::spawn_blocking(app.runtime(), [st]() -> Job<std::optional<std::string>> {
    auto r = st->store->read_receiver_name();
    if (!r) return std::unexpected(ReceivingError(r.error()));
    return *r;
  });
  auto read = flatten(co_await std::move(reading));
  if (!read) co_return std::unexpected(receiving_error_words(read.error()));
  // A null name means that none is stored.
  co_return json{{"kind", "linux"}, {"name", *read ? json(**read) : json(nullptr)}};
}

runtime::Task<Answer> set_receiver_name(shell::App& app, std::string name) {
  auto* st = &app.state<state::AppState>();
  auto writing = runtime::spawn_blocking(app.runtime(), [st, name]() -> Job<bool> {
    // White space alone counts as empty, and an empty name clears the stored one.
    auto trimmed = core::trim_white_space(name);
    // False stands for a name that breaks the rule, which is no error of the store; the caller
    // turns it into kNameRule.
    if (!trimmed.empty() && !core::valid_reader_name(trimmed)) return false;
    auto stored = trimmed.empty() ? std::optional<std::string>() : std::optional<std::string>(trimmed);
    auto r = st->store->write_receiver_name(stored);
    if (!r) return std::unexpected(ReceivingError(r.error()));
    return true;
  });
  auto written = flatten(co_await std::move(writing));
  if (!written) co_return std::unexpected(receiving_error_words(written.error()));
  if (!*written) co_return std::unexpected(std::string(kNameRule));
  co_return json(nullptr);
}

// ---- contents and what to get ----

runtime::Task<Answer> received_contents(shell::App& app, std::string vorle_id,
                                        std::optional<std::string> folder) {
  // Builds one level of the tick list from the listing in memory, if there is one, and the stored
  // names to leave out. `folder` picks the level; without it, it is the top one.
  auto parsed = windows::parse_vorle_id(vorle_id);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto id = *parsed;
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  // Copying the pointer under the mutex is enough: the listing is const and stays alive here even
  // if the map gets a newer one. It stays null when the map has none.
  std::shared_ptr<const core::Manifest> listing;
  {
    std::lock_guard g(receivers->listings_mu);
    if (auto it = receivers->listings.find(id); it != receivers->listings.end()) listing = it->second;
  }
  auto reading = runtime::spawn_blocking(app.runtime(), [st, id, folder, listing]() -> Job<json> {
    auto stored = st->store->left_out_names(id);
    if (!stored) return std::unexpected(ReceivingError(stored.error()));
    auto kept = core::collect_entry_names(*stored);
    auto set = core::left_out_from_names(kept);
    struct Entry {
      std::string name;
      std::string shown;
      bool is_dir = false;
      std::uint64_t files = 0, bytes = 0;
      std::string tick;
      bool here = false, on_vorle = false;
    };
    std::vector<Entry> entries;
    auto here_of = [&](const std::string& name) -> Job<bool> {
      auto r = st->store->downloaded_file_exists(id, name);
      if (!r) return std::unexpected(ReceivingError(r.error()));
      return *r;
    };
    // In the order of `t` below. "part" covers whatever is neither fully on nor fully off.
    static constexpr const char* kTicks[] = {"on", "off", "part"};
    if (listing) {
      for (auto& top : core::download::top_level_entries(*listing, folder, nullptr)) {
        auto here = here_of(top.path);
        if (!here) return std::unexpected(here.error());
        auto tick = core::tick_left_out_many(set, top.path);
        std::size_t t = tick == core::TickState::On ? 0 : tick == core::TickState::Off ? 1 : 2;
        entries.push_back({top.path, core::shown_text(last_name(top.path)), top.is_dir, top.files,
                           top.bytes, kTicks[t], *here, true});
      }
    }
    // Names left out that gave no entry above are added here, so they can still be seen and ticked
    // when the vorle no longer has them or no listing is known.
    for (auto& path : kept) {
      bool qualifies;
      auto slash = path.rfind('/');
      if (listing) {
        // Just names directly on the shown level: in folder "Photos", "Photos/2024" belongs and
        // "Photos" does not; at the top, names without a slash do.
        qualifies = folder ? slash != std::string::npos && path.substr(0, slash) == *folder
                           : slash == std::string::npos;
      } else {
        // Without a listing there are no levels to open, so the top view takes all the names and
        // an opened folder takes none.
        qualifies = !folder;
      }
      if (!qualifies) continue;
      bool seen = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == path; });
      if (seen) continue;
      auto here = here_of(path);
      if (!here) return std::unexpected(here.error());
      // Without a listing the names of all levels stand side by side, so the full path is shown to
      // tell them apart.
      auto shown = listing ? core::shown_text(last_name(path)) : core::shown_text(path);
      entries.push_back({path, shown, false, 0, 0, "off", *here, false});
    }
    // Largest first, equal sizes by name. Names added from the choice alone have 0 bytes and so
    // sink to the end.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      if (x.bytes != y.bytes) return x.bytes > y.bytes;
      return x.name < y.name;
    });
    json list = json::array();
    for (auto& e : entries) {
      list.push_back({{"name", e.name}, {"shown", e.shown}, {"is_dir", e.is_dir}, {"files", e.files},
                      {"bytes", e.bytes}, {"tick", e.tick}, {"here", e.here}, {"on_vorle", e.on_vorle}});
    }
    // Read again after the entries are built, so `left_out` and `staying` follow the choice as it
    // is stored at this point.
    auto again = st->store->left_out_names(id);
    if (!again) return std::unexpected(ReceivingError(again.error()));
    auto left_out = core::collect_entry_names(*again);
    json staying = json::array();
    for (auto& path : left_out) {
      auto here = here_of(path);
      if (!here) return std::unexpected(here.error());
      // Left out, yet already downloaded: these are the names reported as staying.
      if (*here) staying.push_back({{"name", path}, {"shown", core::shown_text(last_name(path))}});
    }
    // `known` is false when the entries come from the stored choice alone, without sizes or file
    // counts.
    return json{{"entries", list}, {"known", listing != nullptr}, {"left_out", left_out}, {"staying", staying}};
  });
  auto read = flatten(co_await std::move(reading));
  if (!read) co_return std::unexpected(receiving_error_words(read.error()));
  co_return *read;
}

runtime::Task<Answer> choose_what_to_get(shell::App& app, std::string vorle_id,
                                         std::vector<std::string> left_out) {
  auto parsed = windows::parse_vorle_id(vorle_id);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto id = *parsed;
  auto* receivers = &app.state<Receivers>();
  auto* st = &app.state<state::AppState>();
  auto* a = &app;
  auto asking = is_running(*receivers, id);
  if (!co_await std::move(asking)) co_return std::unexpected(std::string(kNotReceived));
  using Start = std::optional<std::pair<core::Ticket, std::filesystem::path>>;
  auto storing = runtime::spawn_blocking(app.runtime(), [a, st, id, left_out]() -> Job<Start> {
    // Checked before the store is touched, so a refused choice leaves the earlier one in place.
    if (!core::parse_left_out(left_out)) return std::unexpected(ReceivingError(TextFailure{kChoiceRefused}));
    auto r = st->store->set_left_out(id, left_out);
    if (!r) return std::unexpected(ReceivingError(r.error()));
    auto row = st->store->joined_vorle(id);
    if (!row) return std::unexpected(ReceivingError(row.error()));
    if (!*row) return std::unexpected(ReceivingError(TextFailure{kNotReceived}));
    // The empty Start says that there is nothing to start. The choice is stored already, and the
    // ticket is not read for a paused vorle.
    if ((*row)->paused) return Start();
    auto secrets = keys(a, st);
    if (!secrets) return std::unexpected(secrets.error());
    auto ticket = saved_ticket(**secrets, id);
    if (!ticket) return std::unexpected(ticket.error());
    return Start(std::pair{*ticket, (*row)->output_dir});
  });
  auto stored = flatten(co_await std::move(storing));
  if (!stored) co_return std::unexpected(receiving_error_words(stored.error()));
  // Runs with the new choice already in the database, so the receiver started here can take it
  // from there.
  if (*stored) {
    auto starting = start_receivers(app, id, (*stored)->first, (*stored)->second, false);
    co_await std::move(starting);
  }
  emit_received_changed(app);
  co_return json(nullptr);
}

}  // namespace brennoak::app::receiving
