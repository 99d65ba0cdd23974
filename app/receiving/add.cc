// add_received: from a previewed sharing link to a received vorle with its runner, undone as far
// as it went when a step that matters fails.
#include <sys/stat.h>

#include <thread>

#include "app/receiving/commands.h"
#include "app/receiving/jobs.h"
#include "app/state/state.h"
#include "core/download/files/files.h"
#include "core/download/left_out/left_out.h"
#include "core/download/round/joined.h"
#include "core/folders/folders.h"
#include "core/keys/keys.h"
#include "core/lock_file/lock_file.h"
#include "core/names/names.h"
#include "core/received/received.h"
#include "core/ticket/ticket.h"
#include "platform/log/log.h"

namespace brennoak::app::receiving {

namespace {
constexpr const char* kAddTarget = "brennoak_app::receiving::commands";
namespace fs = std::filesystem;

// Takes a null `services` as well as an empty open_keys, since add_received passes on whatever
// try_state gave it. The store is opened anew for the preparation and for each undo, so no handle
// is carried between the steps.
Job<std::shared_ptr<core::SecretStore>> open_secrets(Services* services, state::AppState* st) {
  if (!services || !services->open_keys) {
    return std::unexpected(ReceivingError(TextFailure{"the key store cannot be opened"}));
  }
  auto secrets = services->open_keys(*st->store, st->data_folder);
  if (!secrets) return std::unexpected(ReceivingError(secrets.error()));
  return *secrets;
}

// lstat does not follow links, so a symbolic link counts as there even when its target is gone.
// prepare_receive then leaves made_folder false and an undo keeps its hands off the link.
bool exists_no_follow(const fs::path& p) {
  struct stat s;
  return ::lstat(p.c_str(), &s) == 0;
}

// What the blocking preparation hands back: the held lock, which goes on to the runner, and the
// two facts the undo needs to tell this add's work from what was there before.
struct Prepared {
  core::LockFile lock;
  bool made_folder = false;
  // The ticket entry before this add wrote its own; none when this add made it.
  std::optional<std::vector<std::uint8_t>> earlier_ticket = std::nullopt;
};

// Three outcomes: the lock file could not be used (an error), another holder has it (an empty
// optional, answered with kLockHeldForAdd), or the lock is ours and moves to the caller.
Job<core::LockFile> reserve(const fs::path& data, const core::VorleId& id) {
  auto path = core::download_lock_path(data, id);
  auto r = core::try_lock_file_twice(path);
  if (!r) return std::unexpected(ReceivingError(core::LockError(r.error())));
  if (*r) return std::move(**r);
  return std::unexpected(ReceivingError(TextFailure{kLockHeldForAdd}));
}

// Runs on a blocking thread. The vorle is checked before the lock is taken, and the lock is held
// before the folder or the key store is touched. The ticket entry is the last thing written. On an
// early return the lock is released with the local that holds it.
Job<Prepared> prepare_receive(state::AppState* st, Services* services, const core::Ticket& ticket,
                              const fs::path& folder) {
  const auto& id = ticket.vorle_id;
  if (auto ok = core::check_link_vorle(*st->store, id, false); !ok) return std::unexpected(ReceivingError(ok.error()));
  auto lock = reserve(st->data_folder, id);
  if (!lock) return std::unexpected(lock.error());
  Prepared out{std::move(*lock)};
  if (auto ok = core::check_receive_folder(*st->store, st->data_folder, folder, id); !ok) {
    // A database error keeps its own kind; the other refusals become a folder failure with their
    // message.
    if (auto* s = ok.error().get<core::FolderError::Store>()) return std::unexpected(ReceivingError(s->error));
    return std::unexpected(ReceivingError(FolderFailure{ok.error().message()}));
  }
  // Must be asked before create_directories, after which the folder is there in any case. It
  // covers the last folder of the path and not the parents made on the way, so an undo leaves
  // those.
  out.made_folder = !exists_no_follow(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ReceivingError(FolderFailure{"the folder " + folder.string() + " could not be made: " + ec.message()}));
  if (auto m = core::download::write_received_mark(folder, id.bytes); !m) {
    return std::unexpected(
        ReceivingError(FolderFailure{"the folder " + folder.string() + " could not be marked: " + m.error().message()}));
  }
  auto secrets = open_secrets(services, st);
  if (!secrets) return std::unexpected(secrets.error());
  if (auto h = core::keyring_health_check(**secrets); !h) return std::unexpected(ReceivingError(h.error()));
  // The parsed ticket is encoded again instead of storing the pasted text, so white space around a
  // link does not reach the key store.
  auto text = core::encode_ticket(ticket);
  if (!text) return std::unexpected(ReceivingError(TextFailure{text.error().message()}));
  const auto name = core::SecretName::vorle_ticket(id);
  // Read before set replaces it. The outer result is the key store's failure; an empty inner one
  // means there was no entry, which is how undo_ticket knows to delete instead of restore.
  auto earlier = (*secrets)->get(name);
  if (!earlier) return std::unexpected(ReceivingError(earlier.error()));
  if (*earlier) out.earlier_ticket = std::vector<std::uint8_t>((*earlier)->begin(), (*earlier)->end());
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  if (auto set = (*secrets)->set(name, bytes); !set) return std::unexpected(ReceivingError(set.error()));
  return out;
}

// The mark goes when it is this vorle's; the folder only when this add made it and it is empty.
void undo_folder(const fs::path& folder, const core::VorleId& id, bool made_folder) {
  core::download::remove_received_mark(folder, id.bytes);
  if (made_folder) {
    std::error_code ec;
    fs::remove(folder, ec);  // fails, and keeps it, when anything is in it
  }
}

// The ticket entry as it was before this add.
Job<void> undo_ticket(core::SecretStore& secrets, const core::VorleId& id,
                      const std::optional<std::vector<std::uint8_t>>& earlier) {
  const auto name = core::SecretName::vorle_ticket(id);
  // An earlier entry goes back byte for byte, without being parsed, so even one that is no valid
  // ticket is restored.
  if (earlier) {
    if (auto set = secrets.set(name, *earlier); !set) return std::unexpected(ReceivingError(set.error()));
    return {};
  }
  if (auto del = secrets.delete_entry(name); !del) return std::unexpected(ReceivingError(del.error()));
  return {};
}

}  // namespace

// Steps 1 and 2 refuse before anything is made. Step 3 makes the folder, the mark and the ticket
// entry, and step 4 hands the lock to a runner entry. A failure in step 5 has its own undo, one in
// step 6 is undone in step 8, and a failed name in step 7 is logged and does not stop the add.
runtime::Task<Answer> add_received(shell::App& app, std::string text, std::string folder_text, std::string name,
                                   std::vector<std::string> left_out) {
  auto* st = &app.state<state::AppState>();
  auto* receivers = &app.state<Receivers>();
  auto* services = app.try_state<Services>().get();
  auto& rt = app.runtime();

  // 1. The link, the folder and what not to get are checked before anything is made.
  auto ticket = core::parse_ticket(core::trim_white_space(text));
  if (!ticket) co_return std::unexpected(std::string(kNotALink));
  const fs::path folder = folder_text;
  if (folder.empty() || !folder.is_absolute()) {
    co_return std::unexpected(receiving_error_words(FolderFailure{folder_text + " is not a full path"}));
  }
  if (!left_out.empty() && !core::parse_left_out(left_out)) co_return std::unexpected(std::string(kChoiceNotSaved));
  const core::VorleId id = ticket->vorle_id;

  // 2.
  auto asking = is_running(*receivers, id);
  // This gives the plainer answer for a vorle that already has a runner. Two adds that both get
  // past it are kept apart by the download lock in prepare_receive.
  if (co_await std::move(asking)) co_return std::unexpected(std::string(kBeingAdded));

  // 3.
  const core::Ticket t = *ticket;
  auto preparing = runtime::spawn_blocking(rt, [st, services, t, folder] { return prepare_receive(st, services, t, folder); });
  auto prepared = flatten(co_await std::move(preparing));
  if (!prepared) co_return std::unexpected(receiving_error_words(prepared.error()));
  // Copied out for the undo jobs of steps 5 and 8, which run after the lock has been moved out of
  // `prepared`.
  const bool made_folder = prepared->made_folder;
  const auto earlier_ticket = prepared->earlier_ticket;

  // 4.
  insert_runner(*receivers, id, std::move(prepared->lock));

  // 5. A row of the companion program's is taken over, never forgotten by an undo.
  auto reading = runtime::spawn_blocking(rt, [st, id]() -> Job<bool> {
    // Asked before load_joined records the vorle, because afterwards a new row and one taken over
    // look the same. Step 8 depends on the answer.
    auto row = st->store->joined_vorle(id);
    if (!row) return std::unexpected(ReceivingError(row.error()));
    return row->has_value();
  });
  auto took_over = flatten(co_await std::move(reading));
  std::optional<core::DownloadError> not_recorded;
  if (!took_over) {
    // A failed read is wrapped as a download error so that it shares the log line and the undo
    // below with a failed recording. It is not BeingForgotten, so it ends in kNotAdded.
    not_recorded = core::DownloadError(core::download_error::Io{{}, core::IoError::custom(core::IoKind::Other, took_over.error().message())});
  } else {
    auto recording = core::download::load_joined(rt, st->store, id, folder, core::system_time_ms(),
                                                 core::store::OwningProgram::App);
    auto recorded = co_await std::move(recording);
    if (!recorded) not_recorded = recorded.error();
  }
  if (not_recorded) {
    auto removing = remove_runner(*receivers, id);
    (void)co_await std::move(removing);
    log::warn(kAddTarget, "a received vorle could not be recorded",
              {log::field("error", core::download::display_to_string(*not_recorded))});
    const bool forgetting = not_recorded->is<core::download_error::BeingForgotten>();
    auto undoing = runtime::spawn_blocking(rt, [st, services, id, folder, made_folder, earlier_ticket] {
      undo_folder(folder, id, made_folder);
      // Best effort: the add has failed already, and its answer does not change when the key store
      // cannot be opened or written.
      if (auto secrets = open_secrets(services, st)) (void)undo_ticket(**secrets, id, earlier_ticket);
    });
    (void)co_await std::move(undoing);
    co_return std::unexpected(std::string(forgetting ? kStillForgotten : kNotAdded));
  }

  // 6.
  bool choice_saved = true;
  if (!left_out.empty()) {
    auto saving = runtime::spawn_blocking(rt, [st, id, left_out] { return st->store->set_left_out(id, left_out); });
    auto saved = co_await std::move(saving);
    // `saved` is the blocking task's outcome and `*saved` the store's; both must hold.
    choice_saved = saved && *saved;
  }

  // 7.
  if (choice_saved && core::check_vorle_name(name)) {
    // A name that breaks the rule is passed over without a word, and the add still succeeds.
    auto naming = runtime::spawn_blocking(rt, [st, id, name] {
      return st->store->update_joined(id, core::store::JoinedChange{core::store::JoinedChange::Name{name}});
    });
    auto named = co_await std::move(naming);
    std::optional<std::string> failure;
    if (!named) {
      failure = named.error().message();
    } else if (!*named) {
      failure = receiving_error_words(ReceivingError(named->error()));
    }
    if (failure) log::warn(kAddTarget, "a received vorle's name waits for its first round", {log::field("error", *failure)});
  }

  // 8.
  if (!choice_saved) {
    auto removing = remove_runner(*receivers, id);
    // The lock comes back from the runner entry and is kept through the undo, so nobody else can
    // take the vorle up while its records are being removed.
    auto lock = co_await std::move(removing);
    // Shared so that the job can release the lock when it is done, and the coroutine can still
    // release it should the job not get that far.
    auto shared_lock = std::make_shared<std::optional<core::LockFile>>(std::move(lock));
    // `took_over` has a value here: a failed read ended the add in step 5.
    const bool kept_row = *took_over;
    auto undoing = runtime::spawn_blocking(rt, [st, services, id, folder, made_folder, earlier_ticket, shared_lock,
                                                kept_row]() -> Job<void> {
      undo_folder(folder, id, made_folder);
      // This error is returned on purpose. It leads to the row check below, which finds the row
      // still there and lists the vorle as stopped.
      if (kept_row) {
        shared_lock->reset();
        // The companion's row stays (the application's now): only a forget takes it away.
        return std::unexpected(ReceivingError(TextFailure{"the row was taken over from the companion program"}));
      }
      auto secrets = open_secrets(services, st);
      if (!secrets) return std::unexpected(secrets.error());
      // Without the lock nothing is forgotten.
      if (!*shared_lock) return {};
      auto forgot = core::received::forget_received(*st->store, **secrets, st->data_folder, id);
      shared_lock->reset();
      if (!forgot) return std::unexpected(ReceivingError(forgot.error()));
      // Comes after forget_received, which works on the same key store, so the restored entry is
      // the last write.
      if (earlier_ticket) (void)undo_ticket(**secrets, id, earlier_ticket);
      return {};
    });
    auto undone = flatten(co_await std::move(undoing));
    shared_lock->reset();  // the reservation ends with the undo, whatever it did
    std::string answer = kChoiceNotSaved;
    if (!undone) {
      log::warn(kAddTarget, "a vorle whose choice could not be kept, half undone",
                {log::field("why", receiving_error_words(undone.error()))});
      auto asking_row = runtime::spawn_blocking(rt, [st, id]() -> Job<bool> {
        auto row = st->store->joined_vorle(id);
        if (!row) return std::unexpected(ReceivingError(row.error()));
        return row->has_value();
      });
      auto still = flatten(co_await std::move(asking_row));
      // A row that cannot be read counts as still there, so the user is told of a half-done undo
      // rather than a complete one.
      if (!still || *still) {
        answer = kChoiceHalfUndone;
        insert_stopped_receiver(app, *receivers, id, std::nullopt, kChoiceHalfUndone);
      }
    }
    emit_received_changed(app);
    co_return std::unexpected(std::move(answer));
  }

  // 9.
  auto starting = start_receivers(app, id, *ticket, folder, false);
  // Receiving starts last, when the row and the choice are stored and the name has been tried.
  co_await std::move(starting);
  // 10.
  co_return nlohmann::ordered_json(id.to_hex());
}

}  // namespace brennoak::app::receiving
