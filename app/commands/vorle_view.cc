/*
 * Answers the page's two views of vorles: the list of them and the detail of one. Disk and store
 * work comes first, for a single vorle in view_step on a blocking step, and serving_mu is taken
 * only afterwards to read the serving slots. The answer therefore joins readings made at slightly
 * different moments. Errors return before any Json is built.
 */
#include <sys/stat.h>

#include <algorithm>

#include "app/commands/vorle_commands.h"
#include "app/drive/drive.h"
#include "app/problems/problems.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "core/disk/disks.h"
#include "core/drive/copy.h"
#include "core/drive_marker/drive_marker.h"
#include "core/folders/folders.h"
#include "core/names/names.h"
#include "core/space/space.h"

namespace brennoak::app::commands {

namespace fs = std::filesystem;
using state::ServingSlot;

namespace {

struct Entry {
  std::string name;
  std::optional<std::uint64_t> size;
  bool is_dir = false, linked = false, missing = false, left_out = false;
};

struct ViewStep {
  std::uint64_t used = 0, left = 0;
  std::vector<Entry> entries;
  bool mounted = false;
};

// Follows symbolic links, and any stat failure counts as no marker, so a folder that has gone
// reads the same as one without a marker.
bool marker_present(const fs::path& folder) {
  struct stat st {};
  return ::stat((folder / core::kDriveMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses lstat, so a symbolic link put in the place of the linked path counts as missing instead of
// being followed. So does a change between file and folder, or a path now on another device than
// the recorded one, such as another disk mounted at the same place; without a recorded disk that
// last check is skipped.
bool linked_entry_missing(const core::VorleRoot& root) {
  struct stat st {};
  if (::lstat(root.path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return true;
  if (root.is_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return true;
  return root.disk && *root.disk != static_cast<std::uint64_t>(st.st_dev);
}

std::expected<ViewStep, AppError> view_step(core::store::StateStore& store,
                                            core::disk::Disks& disks,
                                            const fs::path& data_folder,
                                            const core::store::OwnedVorle& row) {
  ViewStep out;
  const fs::path& folder = row.root_path;
  out.mounted = drive::has_bookmark(folder);
  auto left = core::space::disk_room(disks, store, data_folder, folder);
  if (!left) return std::unexpected(AppError::from(left.error()));
  out.left = *left;
  // One walk gives `used` and the copied entries' sizes; a failure of the walk has the words
  // of `used`'s, of the listing after it the listing's.
  std::optional<core::VorleListing> listing;
  // Without a marker used stays 0 and no copied entry is listed; the linked ones are still shown.
  if (marker_present(folder)) {
    auto listed = core::list_vorle_entries_and_used(folder);
    if (!listed) {
      if (auto* walk = listed.error().get<core::ShareError>()) {
        return std::unexpected(AppError::from(*walk));
      }
      return std::unexpected(AppError::from(listed.error()));
    }
    out.used = listed->used;
    listing = std::move(*listed);
  }
  auto roots = core::vorle_roots(store, row.vorle_id);
  if (!roots) return std::unexpected(AppError::from(roots.error()));
  if (!listing && marker_present(folder)) {
    // The marker came back meanwhile: listed on its own, as `used` stays 0.
    auto listed = core::list_vorle_entries(folder);
    if (!listed) return std::unexpected(AppError::from(listed.error()));
    listing = core::VorleListing{0, std::move(*listed)};
  }
  // The marker is checked again after the walk: if it went meanwhile, the copied entries are left
  // out, though used keeps its value.
  if (listing && marker_present(folder)) {
    for (auto& e : listing->entries) {
      // A copied entry whose name matches a linked one regardless of case is marked left_out, not
      // dropped: with Photos linked, a copied photos is listed with the flag set.
      bool hidden = std::any_of(roots->linked.begin(), roots->linked.end(), [&](const auto& r) {
        return r.name && core::lower_case(*r.name) == core::lower_case(e.name);
      });
      out.entries.push_back(Entry{e.name, e.size, e.is_dir, false, false, hidden});
    }
  }
  auto files = store.list_owned_files(row.vorle_id);
  if (!files) return std::unexpected(AppError::from(files.error()));
  for (const auto& root : roots->linked) {
    Entry e;
    e.name = root.name.value_or("");
    for (const auto& f : *files) {
      // The slash keeps neighbours apart: for Photos, Photos/a.jpg counts and Photos2/b.jpg does
      // not. Two files of 300 and 200 give 500; with no recorded file the size stays empty rather
      // than 0.
      if (f.path == e.name || f.path.starts_with(e.name + "/")) e.size = e.size.value_or(0) + f.size;
    }
    e.is_dir = root.is_dir;
    e.linked = true;
    e.missing = linked_entry_missing(root);
    out.entries.push_back(std::move(e));
  }
  // Copied entries were added first, and the stable sort keeps them ahead of a linked entry of the
  // same name. The order is by bytes, so Zoo comes before apple.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The slot's state word, and its busy or failure words.
std::pair<std::string, std::optional<std::string>> slot_words(
    const std::unordered_map<core::VorleId, ServingSlot>& slots, const core::VorleId& id) {
  auto it = slots.find(id);
  // A vorle with no slot reads as off; only Busy and Failed carry text.
  if (it == slots.end()) return {"off", std::nullopt};
  if (auto* b = std::get_if<ServingSlot::Busy>(&it->second.value)) return {"busy", b->text};
  if (auto* f = std::get_if<ServingSlot::Failed>(&it->second.value)) return {"failed", f->text};
  return {it->second.word(), std::nullopt};
}

constexpr const char* kRelayOnly =
    "People can download only through the relay, which is slower. A firewall probably drops what "
    "they send: allow incoming UDP for Brennoak (e.g. in ufw or firewalld).";

}  // namespace

runtime::Task<Answer> vorles(shell::App& app, const Args& args) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto own = co_await state::core_blocking(app.runtime(), *st);
  if (!own) co_return std::unexpected(words::window_text_for_error(own.error()));
  Json rows = Json::array();
  // Taken after the co_await, so the mutex is not held across a suspension and every row sees the
  // same slots.
  std::lock_guard lock(st->serving_mu);
  for (const auto& r : *own) {
    auto [word, text] = slot_words(st->serving, r.vorle_id);
    Json row = Json::object();
    row["id"] = windows::vorle_id_hex(r.vorle_id);
    row["name"] = r.name;
    row["sharing"] = word;
    row["doing"] = word == "busy" ? Json(*text) : Json(nullptr);
    row["readers"] = state::hold_vorle_entry(st->serving, r.vorle_id);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

runtime::Task<Answer> vorle(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto store = st->store;
  auto disks = st->disks;
  fs::path data = st->data_folder;
  // Captured by value, so the job refers to nothing in this coroutine's frame while it runs
  // elsewhere.
  auto job = [store, disks, data, r = *row] { return view_step(*store, *disks, data, r); };
  auto step = co_await blocking_step(app.runtime(), std::move(job));
  if (!step) co_return std::unexpected(step.error());
  Json sharing = Json::object();
  {
    std::lock_guard lock(st->serving_mu);
    auto [word, text] = slot_words(st->serving, *id);
    sharing["state"] = word;
    sharing["message"] = text ? Json(*text) : Json(nullptr);
    std::optional<ServingActivity> activity;
    bool has_link = false;
    auto it = st->serving.find(*id);
    if (it != st->serving.end()) {
      if (auto* on = std::get_if<ServingSlot::On>(&it->second.value); on && on->serving) {
        has_link = on->serving->link().has_value();
        activity = on->serving->activity();
      }
    }
    // A slot that is not On gives the default activity, so the page finds the same keys in every
    // state.
    ServingActivity a = activity.value_or(ServingActivity{});
    sharing["has_link"] = has_link;
    sharing["readers"] = a.readers;
    sharing["bytes_per_second"] = a.bytes_per_second;
    sharing["preparing"] = a.preparing;
    // The firewall advice is held back when local network access was declined, as that is reported
    // on its own below.
    sharing["relay_only"] =
        a.only_relayed && !a.local_network_declined ? Json(kRelayOnly) : Json(nullptr);
    sharing["giving_way"] = a.giving_way;
    sharing["local_network_declined"] = a.local_network_declined;
  }
  Json entries = Json::array();
  for (const auto& e : step->entries) {
    Json j = Json::object();
    j["name"] = e.name;
    j["size"] = e.size ? Json(*e.size) : Json(nullptr);
    j["is_dir"] = e.is_dir;
    j["linked"] = e.linked;
    j["missing"] = e.missing;
    j["left_out"] = e.left_out;
    entries.push_back(std::move(j));
  }
  Json view = Json::object();
  view["name"] = row->name;
  view["used"] = step->used;
  view["left"] = step->left;
  view["entries"] = std::move(entries);
  view["sharing"] = std::move(sharing);
  view["mounted"] = step->mounted;
  // A missing Problems state is not an error here, unlike AppState: the view is still answered.
  auto problems = app.try_state<problems::Problems>();
  view["problem"] = problems ? Json(problems::problem_json(problems::problem_for(*problems, *id)))
                             : Json(nullptr);
  co_return view;
}

}  // namespace brennoak::app::commands
