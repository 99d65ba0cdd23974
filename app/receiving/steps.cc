/*
 * Carries the receiving and readers commands to the state store, the download lock, the folder
 * chooser and the disks, and turns what comes back into plain values or ordered JSON. The steps
 * keep nothing between calls; what they share lives in the store handed in. A step that uses the
 * store stops at its first failure and returns it as an AppError, so a caller gets a whole result
 * or an error. Forgetting has a strict order: lock, then keys, then the work.
 */
#include "app/receiving/steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/disk/disks.h"
#include "core/download/folder/folder.h"
#include "core/download/left_out/left_out.h"
#include "core/report/report.h"
#include "core/shown_text/shown_text.h"
#include "core/space/space.h"

namespace brennoak::app::receiving {

namespace fs = std::filesystem;

namespace {

AppError store_error(const core::store::StoreError& e) { return AppError::from(e); }

void sleep_50ms() {
  // A signal can cut nanosleep short; it then leaves the unslept time in `left`, and the loop
  // sleeps that rest. An error other than EINTR ends the wait.
  timespec want{0, 50'000'000}, left{};
  while (::nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

const char* kind_word(core::ComputerKind kind) {
  switch (kind) {
    case core::ComputerKind::Macos: return "macos";
    case core::ComputerKind::Windows: return "windows";
    case core::ComputerKind::Linux: return "linux";
    case core::ComputerKind::Other: break;
  }
  return "other";
}

const char* reason_word(core::WaitReason reason) {
  switch (reason) {
    case core::WaitReason::SenderAway: return "sender_away";
    case core::WaitReason::NoRoom: return "no_room";
    case core::WaitReason::FolderMissing: return "folder_missing";
    case core::WaitReason::Other: break;
  }
  return "other";
}

std::string hex_of(const core::store::ReaderId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

std::expected<void, AppError> pause_received_step(core::store::StateStore& store,
                                                  const core::VorleId& id) {
  auto r = store.update_joined(id, core::store::JoinedChange{core::store::JoinedChange::Paused{true}});
  if (!r) return std::unexpected(store_error(r.error()));
  return {};
}

std::expected<ReceiverName, AppError> receiver_name_step(core::store::StateStore& store) {
  auto name = store.read_receiver_name();
  if (!name) return std::unexpected(store_error(name.error()));
  return ReceiverName{*name, "linux"};
}

// `lock` is held by value until the call ends, so an early return lets it go just as success does,
// and `forget` only borrows it.
std::expected<void, AppError> forget_step(const fs::path& data_folder,
                                          core::store::StateStore& store, const core::VorleId& id,
                                          std::optional<core::LockFile> lock,
                                          const OpenKeys& open_keys, const ForgetReceived& forget) {
  if (!lock) {
    auto path = core::download_lock_path(data_folder, id);
    // Tries at once, then a last time after the pause. An empty result means the lock is held
    // elsewhere and is worth another try; an error from taking it ends the step immediately.
    for (int attempt = 0; attempt < 2 && !lock; ++attempt) {
      if (attempt) sleep_50ms();
      auto taken = core::try_lock_file(path);
      if (!taken) return std::unexpected(AppError(taken.error().message()));
      if (*taken) lock = std::move(*taken);
    }
    if (!lock) return std::unexpected(AppError(kDownloadedElsewhere));
  }
  // Keys are opened only under the lock: a vorle being downloaded elsewhere has already returned
  // above, and when the keys fail, nothing has been forgotten.
  auto secrets = open_keys(store, data_folder);
  if (!secrets) return std::unexpected(secrets.error());
  return forget(store, **secrets, id, data_folder, *lock);
}

std::expected<bool, AppError> joined_exists_step(core::store::StateStore& store,
                                                 const core::VorleId& id) {
  auto row = store.joined_vorle(id);
  if (!row) return std::unexpected(store_error(row.error()));
  return row->has_value();
}

std::expected<Json, AppError> readers_step(core::store::StateStore& store, const core::VorleId& id,
                                           std::uint64_t now_ms) {
  auto own = store.owned_vorle(id);
  if (!own) return std::unexpected(store_error(own.error()));
  std::optional<std::uint64_t> current;
  bool partial = false;
  // Without an owned row or a latest record `current` stays empty, and then a reader that reports
  // itself up to date is shown as "older" below.
  if (*own && (*own)->latest_record) {
    current = (*own)->last_signed_seq;
    partial = (*own)->latest_partial;
  }
  auto reports = store.reader_reports(id, now_ms);
  if (!reports) return std::unexpected(store_error(reports.error()));
  using Kind = core::ReportState::Kind;
  Json rows = Json::array();
  for (const auto& r : *reports) {
    // A reader that forgot the vorle gets no row, so the Forgotten case in the switch below only
    // completes the enum.
    if (r.state.kind == Kind::Forgotten) continue;
    std::string has;
    bool everything = r.everything;
    Json percent = nullptr, reason = nullptr;
    switch (r.state.kind) {
      case Kind::Downloading:
        has = "downloading";
        percent = r.state.percent;
        break;
      case Kind::UpToDate:
        // A reader was up to date when it reported, which may be a while ago, so its number must
        // equal the last signed one: with 5 signed, a report for 4 gives "older" even if that
        // reader took everything. On a match, a partial record gives "so_far" whatever
        // `everything` says.
        if (!current || r.seq != *current) {
          has = "older";
        } else if (partial) {
          has = "so_far";
        } else {
          has = r.everything ? "all" : "what_it_chose";
        }
        break;
      case Kind::Waiting:
        has = "waiting";
        reason = reason_word(r.state.reason);
        break;
      case Kind::Paused: has = "paused"; break;
      case Kind::Forgotten: break;
    }
    Json row = Json::object();
    row["reader"] = hex_of(r.reader_id);
    row["kind"] = kind_word(r.kind);
    row["name"] = r.name ? Json(core::shown_text(*r.name)) : Json(nullptr);
    row["has"] = has;
    row["everything"] = everything;
    row["percent"] = percent;
    row["reason"] = reason;
    row["first_ms"] = r.first_ms;
    row["received_ms"] = r.received_ms;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds the list in two passes: what the listing holds at this level, then the left-out names it
// does not show. The second pass keeps a choice visible after its entry went from the vorle, or
// while no listing is known.
std::expected<Json, AppError> received_contents_step(core::store::StateStore& store,
                                                     const core::VorleId& id,
                                                     const std::optional<std::string>& folder,
                                                     const core::Manifest* listing) {
  auto names = store.left_out_names(id);
  if (!names) return std::unexpected(store_error(names.error()));
  auto set = core::left_out_from_names(*names);
  struct Entry {
    std::string name;
    bool is_dir;
    std::uint64_t files, bytes;
    std::string tick;
    bool here, on_vorle;
  };
  std::vector<Entry> entries;
  auto here = [&](const std::string& name) -> std::expected<bool, AppError> {
    auto r = store.downloaded_file_exists(id, name);
    if (!r) return std::unexpected(store_error(r.error()));
    return *r;
  };
  auto tick_word = [&](const std::string& name) -> std::string {
    switch (core::tick_left_out_many(set, name)) {
      case core::TickState::On: return "on";
      case core::TickState::Off: return "off";
      case core::TickState::Part: return "part";
    }
    return "on";
  };
  if (listing) {
    for (const auto& top : core::download::top_level_entries(*listing, folder, nullptr)) {
      auto h = here(top.path);
      if (!h) return std::unexpected(h.error());
      entries.push_back(Entry{top.path, top.is_dir, top.files, top.bytes, tick_word(top.path), *h,
                              true});
    }
  }
  for (const auto& name : *names) {
    bool listed = std::any_of(entries.begin(), entries.end(),
                              [&](const Entry& e) { return e.on_vorle && e.name == name; });
    if (listed) continue;
    auto slash = name.rfind('/');
    bool belongs;
    if (listing) {
      // A name belongs to its direct parent only: "Photos/2024" shows inside "Photos" and not at
      // the top, where names without a slash go.
      belongs = folder ? (slash != std::string::npos && name.substr(0, slash) == *folder)
                       : slash == std::string::npos;
    } else {
      // With no listing, the top shows all left-out names in full as one flat list, and a folder
      // shows nothing.
      belongs = !folder;
    }
    if (!belongs) continue;
    auto h = here(name);
    if (!h) return std::unexpected(h.error());
    entries.push_back(Entry{name, false, 0, 0, "off", *h, false});
  }
  // Largest first, then by name. Names from the second pass have 0 bytes, so they come after
  // listed entries that have any size.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  auto again = store.left_out_names(id);
  if (!again) return std::unexpected(store_error(again.error()));
  // `staying` looks at the left-out names of the whole vorle, not just of this folder, and keeps
  // those that still have a downloaded file.
  Json staying = Json::array();
  for (const auto& name : *again) {
    auto h = here(name);
    if (!h) return std::unexpected(h.error());
    if (*h) staying.push_back(Json{{"name", name}, {"shown", core::shown_text(name)}});
  }
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["name"] = e.name;
    j["shown"] = core::shown_text(e.name);
    j["is_dir"] = e.is_dir;
    j["files"] = e.files;
    j["bytes"] = e.bytes;
    j["tick"] = e.tick;
    j["here"] = e.here;
    j["on_vorle"] = e.on_vorle;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["entries"] = std::move(list);
  out["known"] = listing != nullptr;
  out["left_out"] = *names;
  out["staying"] = std::move(staying);
  return out;
}

std::expected<void, AppError> remove_readers_step(core::store::StateStore& store,
                                                  const core::VorleId& id,
                                                  const std::optional<core::store::ReaderId>& reader) {
  auto r = reader ? store.hide_reader(id, *reader) : store.hide_all_readers(id);
  if (!r) return std::unexpected(store_error(r.error()));
  return {};
}

std::optional<fs::path> choose_folder_step(shell::App& app) {
  shell::ChooserRequest request;
  request.folders = true;
  request.title = "Where to save the vorle";
  auto picked = app.choose(request);
  if (picked.empty()) return std::nullopt;
  return picked.front();
}

std::expected<std::uint64_t, AppError> preview_room_step(core::store::StateStore& store,
                                                         const fs::path& data_folder,
                                                         const fs::path& proposed) {
  fs::path at = proposed;
  struct stat st {};
  // Climbs until a directory is found, since the proposed folder may not exist yet. Something on
  // the path that is not a directory is climbed past too.
  while (!(::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    // The root is its own parent, so without this check the climb would not end there. A relative
    // "a/b" runs out at "a", which has no parent; then the proposed path is used as given.
    if (!at.has_parent_path() || at.parent_path() == at) {
      at = proposed;
      break;
    }
    at = at.parent_path();
  }
  core::disk::SystemDisks disks;
  auto room = core::space::disk_room(disks, store, data_folder, at);
  if (!room) {
    // A store error keeps its type on the way into AppError, while another kind passes on only its
    // message.
    if (auto* s = room.error().get<core::store::StoreError>()) return std::unexpected(AppError::from(*s));
    return std::unexpected(AppError(room.error().message()));
  }
  return *room;
}

Json serialize_preview_entries(const std::vector<PreviewEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["name"] = e.name;
    j["shown"] = e.shown;
    j["is_dir"] = e.is_dir;
    j["files"] = e.files;
    j["bytes"] = e.bytes;
    j["to_write"] = e.to_write;
    out.push_back(std::move(j));
  }
  return out;
}

Json serialize_saved_lines(const std::vector<SavedLine>& lines) {
  constexpr std::size_t kShown = 200;
  Json listed = Json::array();
  std::uint64_t files = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The sum is clamped: past the largest 64-bit value it stays at that value and does not wrap
    // round to a small count.
    files = files > UINT64_MAX - lines[i].files ? UINT64_MAX : files + lines[i].files;
    // Skips and does not break, because the files of lines past the 200th still count towards the
    // total.
    if (i >= kShown) continue;
    Json j = Json::object();
    j["path"] = core::shown_text(lines[i].path);
    j["saved_as"] = core::shown_text(lines[i].saved_as);
    j["files"] = lines[i].files;
    listed.push_back(std::move(j));
  }
  Json out = Json::object();
  out["lines"] = std::move(listed);
  out["more"] = lines.size() > kShown ? lines.size() - kShown : 0;
  out["files"] = files;
  return out;
}

}  // namespace brennoak::app::receiving
