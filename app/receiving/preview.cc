/*
 * Shows what a sharing link would bring before anything is received, and also picks a save folder
 * and opens a received one. A preview parses the link, looks for an earlier download of the vorle,
 * fetches the listing from the owner through a throwaway fetcher, plans it against the folder it
 * would land in and measures the room there. The answer goes to the window as JSON, while the
 * manifest, the needs and the landing states stay in Receivers as the current preview. File and
 * database steps run on the blocking pool, and their results often come in two layers: the pool's
 * failure outside, the job's own inside.
 */
#include "app/receiving/preview.h"
#include "app/receiving/jobs.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/state/state.h"
#include "app/windows/windows.h"
#include "core/disk/disks.h"
#include "core/drive/copy.h"
#include "core/download/folder/disk/disk.h"
#include "core/download/folder/folder.h"
#include "core/download/round/listing.h"
#include "core/folders/folders.h"
#include "core/names/names.h"
#include "core/paths/paths.h"
#include "core/vorle_home/vorle_home.h"
#include "core/shown_text/shown_text.h"
#include "core/space/space.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/owner_address.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::receiving {

namespace {
constexpr const char* kPreviewTarget = "brennoak_app::receiving::preview";
namespace fs = std::filesystem;
namespace dl = core::download;
namespace tp = core::transport::peer;
using json = nlohmann::ordered_json;

// Two digits for each byte, high half first: 0x3f becomes "3f", and 8 bytes give 16 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  randombytes_buf(b.data(), b.size());
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Store and lock errors keep their type, so they are worded like the same errors from elsewhere in
// receiving; other kinds are passed on as their text.
ReceivingError space_error(const core::space::SpaceError& e) {
  if (auto* s = e.get<core::store::StoreError>()) return ReceivingError(*s);
  if (auto* l = e.get<core::LockError>()) return ReceivingError(*l);
  return ReceivingError(TextFailure{e.message()});
}

// The room a download into the nearest folder on the path that exists could claim (its scratch
// room on the data folder's disk left out), and the block size files take there.
struct RoomAt {
  std::uint64_t left = 0;
  std::uint64_t block = 1;
};
// Blocking. The proposed folder often does not exist yet, so the path is climbed to the first
// directory that does: for /home/a/Downloads/x with only /home/a there, /home/a is measured.
Job<RoomAt> room_at(core::disk::Disks& disks, core::store::StateStore& store, const fs::path& data,
                    const fs::path& proposed) {
  fs::path at = proposed;
  struct stat st {};
  // Something that is not a directory counts as missing and is climbed past. When the climb runs
  // out of parents, the proposed path itself is used and the measuring below reports what is wrong
  // with it.
  while (!(::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    if (!at.has_parent_path() || at.parent_path() == at) {
      at = proposed;
      break;
    }
    at = at.parent_path();
  }
  auto room = core::space::download_room(disks, store, data, at, core::space::kScratchBytes);
  if (!room) return std::unexpected(space_error(room.error()));
  auto block = disks.block_bytes(at);
  if (!block) return std::unexpected(space_error(core::space::SpaceError{core::space::SpaceError::Io{at, block.error()}}));
  return RoomAt{*room, *block};
}

struct Listed {
  std::shared_ptr<const core::Manifest> manifest;
  // Its states are moved into landing by fetch_and_plan, so read them there and not here.
  ProposedFolder plan;
  std::vector<dl::TopEntry> entries;
  std::uint64_t total = 0;
  std::shared_ptr<const NeedsMap> needs;
  std::shared_ptr<PreviewLanding> landing;  // its block size set once the room is measured
};

// Steps of the preview bounded by its time limit.
runtime::Task<std::expected<Listed, core::DownloadError>> fetch_and_plan(
    runtime::Runtime* rt, std::shared_ptr<tp::Fetcher> fetcher, core::Ticket ticket,
    std::shared_ptr<core::store::StateStore> store, fs::path parent, std::optional<fs::path> earlier,
    bool parent_given) {
  const auto id = ticket.vorle_id;
  // Read before connecting, so a database that fails ends the preview without any network work.
  auto flooring = runtime::spawn_blocking(*rt, [store, id] { return store->record_floor(id); });
  auto floor = co_await std::move(flooring);
  // The pool's own failure has no path, so it travels as an Io error with an empty one. The next
  // line handles the store's error.
  if (!floor) co_return std::unexpected(core::DownloadError(core::download_error::Io{{}, core::IoError::custom(core::IoKind::Other, floor.error().message())}));
  if (!*floor) co_return std::unexpected(core::DownloadError(floor->error()));
  auto connecting = tp::start_fetcher(*fetcher, ticket);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(core::DownloadError(connection.error()));
  // Nothing sets this flag; fetch_listing needs one to read, and the preview's time limit is what
  // ends a slow listing.
  auto stop = std::make_shared<const std::atomic<bool>>(false);
  auto fetching = dl::fetch_listing(*rt, *connection, ticket, *store, **floor, stop);
  auto listing = co_await std::move(fetching);
  // Closed before the listing is looked at, so that a failed listing closes it as well. When the
  // time limit drops this task earlier, closing the fetcher is left to preview_link.
  tp::close_fetch_connection(std::move(*connection));
  if (!listing) co_return std::unexpected(listing.error());

  Listed out;
  out.manifest = listing->manifest;
  // The sizes are the sender's figures, so the sum stops at the largest value and does not wrap
  // round to a small total.
  for (const auto& e : out.manifest->entries) out.total = sat_add(out.total, e.size);
  out.entries = dl::top_level_entries(*out.manifest, std::nullopt, nullptr);
  // Starts from the whole size; only an existing folder can lower it below.
  for (auto& e : out.entries) e.to_write = e.bytes;
  auto manifest = out.manifest;
  auto cipher = listing->cipher;
  // The job gets copies and shared pointers, as it can still be running after the time limit has
  // dropped this task.
  auto planning = runtime::spawn_blocking(*rt, [parent, earlier, parent_given, manifest, cipher, store, id] {
    return propose_receive_folder(parent, earlier, parent_given, *manifest, cipher, *store, id);
  });
  auto planned = co_await std::move(planning);
  if (!planned) co_return std::unexpected(core::DownloadError(core::download_error::Io{{}, core::IoError::custom(core::IoKind::Other, planned.error().message())}));
  if (!*planned) co_return std::unexpected(planned->error());
  out.plan = std::move(**planned);
  // The block size is not known here. preview_link sets it after measuring the room and before the
  // landing is shared.
  out.landing = std::make_shared<PreviewLanding>(PreviewLanding{std::move(out.plan.states), cipher});
  if (out.plan.existed && out.plan.needs) {
    for (auto& e : out.entries) {
      auto it = out.plan.needs->find(e.path);
      // The needs hold only what is still to be written: an entry found with 4096 gets 4096, and
      // one that is not in the map is already there and gets 0.
      e.to_write = it == out.plan.needs->end() ? 0 : it->second;
    }
    out.needs = std::make_shared<const NeedsMap>(*out.plan.needs);
  } else {
    // With no folder yet there was nothing to compare with, so the map is built from the listing's
    // top names and the entries keep their whole size.
    auto top = dl::listing_top_names(*out.manifest);
    out.needs = std::make_shared<const NeedsMap>(top.begin(), top.end());
  }
  co_return out;
}

json preview_json(const Listed& l, bool earlier_here, const std::optional<fs::path>& earlier, std::uint64_t left) {
  json entries = json::array();
  for (const auto& e : l.entries) entries.push_back(preview_entry_row(e));
  auto saved = saved_lines_summary(l.plan.saved_lines);
  json lines = json::array();
  for (const auto& s : saved.lines) lines.push_back({{"path", s.path}, {"saved_as", s.saved_as}, {"files", s.files}});
  json out;
  out["name"] = l.manifest->name;
  out["partial"] = l.manifest->partial;
  out["entries"] = std::move(entries);
  out["total"] = l.total;
  out["to_write"] = l.plan.to_write;
  out["folder"] = l.plan.folder.string();
  out["earlier"] = earlier_here;
  // Only for an earlier download that this preview does not continue. With /a/x earlier and /b/x
  // proposed, earlier is false and this is "/a/x"; with /a/x for both, earlier is true and this is
  // null.
  out["earlier_elsewhere"] = earlier && !earlier_here ? json(earlier->string()) : json(nullptr);
  out["left"] = left;
  out["saved_as"] = json{{"lines", std::move(lines)}, {"more", saved.more}, {"files", saved.files}};
  return out;
}

// An owner that cannot be reached, or that stopped answering, gets the words of an owner away:
// the preview has no Try again button for the words of a stopped download.
std::string preview_failure_words(const core::DownloadError& error) {
  if (auto* t = error.get<core::TransportError>()) {
    if (t->is<core::transport_error::Unreachable>() || t->is<core::transport_error::Interrupted>()) {
      // The window gets only the general words, so the real error is kept in the log.
      log::debug(kPreviewTarget, "the owner was not reached", {log::field("error", error.message())});
      return kOwnerAwayWords;
    }
  }
  return problem_words(error);
}

}  // namespace

// The name stays the exact path from the listing; only the shown text is made for the eye, from
// the last part of the path.
json preview_entry_row(const dl::TopEntry& e) {
  return {{"name", e.path},
          {"shown", core::shown_text(last_name(e.path))},
          {"is_dir", e.is_dir},
          {"files", e.files},
          {"bytes", e.bytes},
          {"to_write", e.to_write}};
}

std::string receive_folder_name(const fs::path& parent, const std::string& vorle_name) {
  return core::free_folder_name(parent, core::vorle_folder_name(vorle_name));
}

// Blocking. Leaves existed false and needs unset for a folder that is not there, which is how
// fetch_and_plan tells the two cases apart.
std::expected<ProposedFolder, core::DownloadError> propose_receive_folder(
    const fs::path& parent, const std::optional<fs::path>& earlier, bool parent_given, const core::Manifest& manifest,
    std::shared_ptr<const core::Cipher> cipher, core::store::StateStore& store, const core::VorleId& id) {
  ProposedFolder out;
  // The earlier folder is taken up again only when no parent was given. With /a/x earlier and no
  // parent the result is /a/x; with parent /b it is a new folder under /b, even though an earlier
  // one exists.
  out.folder = (!earlier || parent_given) ? parent / receive_folder_name(parent, manifest.name) : *earlier;
  struct stat st {};
  std::vector<core::store::DownloadedFile> recorded;
  if (::stat(out.folder.c_str(), &st) != 0) {
    // Only a missing folder counts as a fresh start. Another error, such as no permission on the
    // way there, is returned, since the folder may well exist.
    if (errno != ENOENT) return std::unexpected(dl::io_error_at(out.folder, errno));
    for (const auto& e : manifest.entries) out.to_write = sat_add(out.to_write, e.size);
    // One state for each manifest entry, in the same order, as the states are matched to entries
    // by position.
    out.states.assign(manifest.entries.size(), dl::PlaceState{});
    // As into an empty folder with nothing recorded: only names it cannot hold are saved
    // elsewhere.
    auto plan = dl::prepare_folder_receive(out.folder, manifest, recorded, {}, cipher);
    // The plan adds only the renamed lines here. The sizes and states above do not depend on it,
    // so without a plan the preview goes on with no such lines.
    if (plan) {
      for (const auto& l : plan->lines) out.saved_lines.push_back({l.path, l.saved_as, l.files});
    }
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dl::io_error_at(out.folder, ENOTDIR));
  auto row = store.joined_vorle(id);
  if (!row) return std::unexpected(core::DownloadError(row.error()));
  // The recorded files describe the folder they were downloaded into. For another folder the list
  // stays empty, or files would count as present that were never put there. Both paths are made
  // absolute first, so that a different spelling does not hide a match.
  if (*row && core::absolute_path((*row)->output_dir) == core::absolute_path(out.folder)) {
    auto files = store.downloaded_files(id);
    if (!files) return std::unexpected(core::DownloadError(files.error()));
    recorded = std::move(*files);
  }
  auto plan = dl::prepare_folder_receive(out.folder, manifest, recorded, {}, cipher);
  if (!plan) return std::unexpected(plan.error());
  const std::size_t n = std::min(plan->states.size(), manifest.entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Only these two kinds are counted as bytes to write. For sizes 10, 20 and 30, of which the
    // first and last are such kinds, the sum is 40.
    auto k = plan->states[i].kind;
    if (k == dl::PlaceState::Free || k == dl::PlaceState::OwnCopy) out.to_write = sat_add(out.to_write, manifest.entries[i].size);
  }
  for (const auto& l : plan->lines) out.saved_lines.push_back({l.path, l.saved_as, l.files});
  // Has to be worked out before the states are moved into the result below.
  auto needs = dl::match_listing_entries(plan->states, manifest);
  out.needs = NeedsMap(needs.begin(), needs.end());
  out.states = std::move(plan->states);
  out.existed = true;
  return out;
}

// Ends with the answer for the window or with words to show. A preview that fails returns before
// the current preview is replaced, so the one kept from before stays.
runtime::Task<Answer> preview_link(shell::App& app, std::string text, std::optional<std::string> parent) {
  auto* st = &app.state<state::AppState>();
  auto* receivers = &app.state<Receivers>();
  auto* parts = &app.state<ReceivingParts>();
  auto& rt = app.runtime();

  // 1.
  auto ticket = core::parse_ticket(core::trim_white_space(text));
  if (!ticket) co_return std::unexpected(std::string(kNotALink));
  const auto id = ticket->vorle_id;
  // A relative path would depend on the directory the program was started in.
  if (parent && !fs::path(*parent).is_absolute()) {
    co_return std::unexpected(receiving_error_words(FolderFailure{*parent + " is not a full path"}));
  }
  // 2.
  auto checking = runtime::spawn_blocking(rt, [st, id]() -> Job<std::optional<fs::path>> {
    if (auto ok = core::check_link_vorle(*st->store, id, false); !ok) return std::unexpected(ReceivingError(ok.error()));
    auto row = st->store->joined_vorle(id);
    if (!row) return std::unexpected(ReceivingError(row.error()));
    // No row means the vorle was never joined here: the preview goes on without an earlier folder.
    if (!*row) return std::optional<fs::path>();
    return std::optional<fs::path>((*row)->output_dir);
  });
  auto checked = flatten(co_await std::move(checking));
  if (!checked) co_return std::unexpected(receiving_error_words(checked.error()));
  const std::optional<fs::path> earlier = *checked;

  // 3, 5.
  const fs::path folder = st->data_folder / "previews" / random_hex(8);
  auto options = parts->preview_endpoint ? parts->preview_endpoint()
                                         : tp::endpoint_options_for_preview(peer::SecretKey::generate(), false);
  auto making = tp::new_fetcher(rt, std::move(options), folder);
  auto made = co_await std::move(making);
  // The throwaway folder goes on every outcome.
  auto remove_folder = [&rt, folder]() -> runtime::Task<void> {
    auto removing = runtime::spawn_blocking(rt, [folder] { core::remove_path_quietly(folder); });
    (void)co_await std::move(removing);
  };
  if (!made) {
    log::warn(kPreviewTarget, "a preview's networking", {log::field("error", made.error().message())});
    // A fetcher that could not be made may already have put something into the folder.
    auto removing = remove_folder();
    co_await std::move(removing);
    co_return std::unexpected(std::string(kPreviewNetworkWords));
  }
  auto fetcher = std::make_shared<tp::Fetcher>(std::move(*made));
  auto close_all = [fetcher, remove_folder]() -> runtime::Task<void> {
    // The fetcher is moved out here, so close_all may run only once, and only when fetch_and_plan
    // no longer uses it. The folder goes last, after the fetcher that works in it is closed.
    auto closing = tp::close_fetcher(std::move(*fetcher), false);
    (void)co_await std::move(closing);
    auto removing = remove_folder();
    co_await std::move(removing);
  };

  // 6.
  fs::path parent_folder;
  if (parent) {
    parent_folder = *parent;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    parent_folder = fs::path(home) / "Downloads";
  } else {
    auto closing = close_all();
    co_await std::move(closing);
    co_return std::unexpected(std::string(kNoHomeWords));
  }

  // 7-9.
  auto work = fetch_and_plan(&rt, fetcher, *ticket, st->store, parent_folder, earlier, parent.has_value());
  // One limit covers the database read, the connection, the listing and the planning. Measuring
  // the room comes later and is not bounded by it.
  auto bounded = runtime::timeout(parts->preview_limit, std::move(work));
  auto outcome = co_await std::move(bounded);
  // Runs before the outcome is looked at, so success, failure and a time-out clean up alike.
  auto closing = close_all();
  co_await std::move(closing);
  // The outer layer is empty when the time ran out; the inner one holds the error of the work
  // itself.
  if (!outcome) co_return std::unexpected(std::string(kOwnerAwayWords));
  if (!*outcome) co_return std::unexpected(preview_failure_words(outcome->error()));
  Listed listed = std::move(**outcome);

  // 10.
  auto disks = parts->disks ? parts->disks : std::shared_ptr<core::disk::Disks>(std::make_shared<core::disk::SystemDisks>());
  auto proposed = listed.plan.folder;
  auto data = st->data_folder;
  auto measuring = runtime::spawn_blocking(rt, [st, disks, data, proposed] { return room_at(*disks, *st->store, data, proposed); });
  auto room = flatten(co_await std::move(measuring));
  if (!room) co_return std::unexpected(receiving_error_words(room.error()));
  // Must be set before the landing is stored below, because from then on other threads can reach
  // it.
  listed.landing->block = room->block;

  // 11.
  {
    // The three parts are replaced as one value under the lock, so a reader that holds it cannot
    // see the manifest of one preview with the needs of another. Nothing is awaited in this block.
    std::lock_guard lock(receivers->preview_mu);
    receivers->preview = CurrentPreview{listed.manifest, listed.needs, listed.landing};
  }
  // 12.
  const bool earlier_here = earlier && *earlier == listed.plan.folder;
  co_return preview_json(listed, earlier_here, earlier, room->left);
}

runtime::Task<Answer> choose_folder(shell::App& app) {
  auto* a = &app;
  // The chooser blocks until the user has answered, so it must not run on a runtime worker.
  auto picking = runtime::spawn_blocking(app.runtime(), [a] {
    shell::ChooserRequest request;
    request.folders = true;
    request.title = "Where to save the vorle";
    return a->choose(request);
  });
  auto picked = co_await std::move(picking);
  if (!picked) co_return std::unexpected(picked.error().message());
  // An empty choice or a path that is not absolute answers null, which the window can tell from an
  // error.
  if (picked->empty() || !picked->front().is_absolute()) co_return json(nullptr);
  co_return json(picked->front().string());
}

// The folder comes from the database and not from the window, which sends only the id. Reading it
// and opening it are separate jobs, so the row's path is copied between them.
runtime::Task<Answer> open_received_folder(shell::App& app, std::string vorle_id) {
  auto id = windows::parse_vorle_id(vorle_id);
  if (!id) co_return std::unexpected(id.error());
  auto* st = &app.state<state::AppState>();
  auto* a = &app;
  auto id_value = *id;
  auto reading = runtime::spawn_blocking(app.runtime(), [st, id_value]() -> Job<fs::path> {
    auto row = st->store->joined_vorle(id_value);
    if (!row) return std::unexpected(ReceivingError(row.error()));
    if (!*row) return std::unexpected(ReceivingError(TextFailure{kNotReceivedLower}));
    return (*row)->output_dir;
  });
  auto folder = flatten(co_await std::move(reading));
  if (!folder) co_return std::unexpected(receiving_error_words(folder.error()));
  auto where = *folder;
  auto opening = runtime::spawn_blocking(app.runtime(), [a, where] {
    return windows::open_folder_in_file_manager(*a, where);
  });
  auto opened = co_await std::move(opening);
  // First the pool's failure, then the file manager's own.
  if (!opened) co_return std::unexpected(opened.error().message());
  if (!*opened) co_return std::unexpected(opened->error());
  co_return json(nullptr);
}

}  // namespace brennoak::app::receiving
