/*
 * Assigns a save place to every file in passes of falling priority: recorded places, then
 * unchanged paths, then repaired and numbered names. The passes share one TakenNames, which holds
 * the names claimed so far and the saved folder of each sent folder, so their order decides who
 * wins a contested name. The disk is consulted through path_kind on the receive context. A file
 * for which each candidate is refused is listed in no_place and keeps its own path as its entry.
 * The last pass turns the differences into display lines.
 */
#include "core/download/saved_paths/saved_paths.h"

#include <algorithm>
#include <unordered_map>

#include "core/download/saved_paths/taken/taken.h"
#include "platform/log/log.h"

namespace brennoak::core::download {
namespace {

constexpr std::string_view kTarget = "brennoak_core::download::saved_paths";

std::size_t slashes(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')); }

std::string join_prefix(const std::string& prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  out += prefix;
  out += '/';
  out += name;
  return out;
}

// A folder place on disk that stops a recorded place: a link on the way, or a non-folder there.
// Asked through path_kind without content, so each folder place is looked at once per receive.
bool folder_place_blocked(ReceiveContext& context, std::string_view place) {
  return path_kind(context, place, false, 0) == 1;
}

// Per (saved prefix, base name, file or folder): the first number whose candidate may still be
// accepted. Candidates below it were refused for good (taken in this plan, or a folder, link or
// other non-file on disk), so later files with the same name do not look at them again.
struct FamilyKey {
  std::string prefix;
  std::string base;
  bool is_file;
  bool operator==(const FamilyKey&) const = default;
};
struct FamilyHash {
  std::size_t operator()(const FamilyKey& k) const {
    KeyedTextHash h;
    return h(k.prefix) * 31 + h(k.base) + (k.is_file ? 1 : 0);
  }
};

}  // namespace

// For 251 n's and ".txt" with n = 2, the suffix " (2).txt" takes 8 units, which leaves 247 for the
// stem and makes 255 in all. Only files split off an extension: a folder "my.folder" becomes
// "my.folder (2)". A dot in first place does not start one, so ".profile" becomes ".profile (2)".
std::string numbered_name(std::string_view base, unsigned n, bool is_file, bool windows) {
  std::string_view stem = base;
  std::string_view ext;
  if (is_file) {
    auto dot = base.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = base.substr(0, dot);
      ext = base.substr(dot);
    }
  }
  std::string suffix = " (" + std::to_string(n) + ")" + std::string(ext);
  std::size_t suffix_units = name_units(suffix, windows);
  // The difference is unsigned; a suffix of 255 units or more would wrap it round to a huge limit,
  // so the stem gets 0 instead.
  std::size_t limit = suffix_units >= kMaxNameUnits ? 0 : kMaxNameUnits - suffix_units;
  std::string name = name_units(stem, windows) > limit ? cut_name(stem, limit, windows) : std::string(stem);
  name += suffix;
  return savable_name(name, windows);
}

// Unchanged paths are settled for all files before any changed name is chosen. With "a:b.txt" and
// "a_b.txt" on an empty disk, the second keeps its path and the first, though earlier in the list,
// becomes "a_b (2).txt".
SavedPlan plan_saved_paths(std::span<const std::string> files, std::span<const RecordedPlace> recorded,
                           const std::unordered_set<std::size_t>& left_out, ReceiveContext& context,
                           NameRules rules, PlanCounters* counters) {
  SavedPlan plan;
  TakenNames taken(rules);
  const std::size_t n_files = files.size();
  std::vector<std::optional<std::string>> place(n_files);

  // 1. Recorded places, by saved place.
  std::vector<const RecordedPlace*> order;
  order.reserve(recorded.size());
  for (const auto& r : recorded) order.push_back(&r);
  // Records are examined by saved place, and of two with the same place the one recorded first
  // wins, since the sort is stable.
  std::stable_sort(order.begin(), order.end(),
                   [](const RecordedPlace* a, const RecordedPlace* b) { return a->saved_as < b->saved_as; });
  std::unordered_map<std::string, std::string, KeyedTextHash, std::equal_to<>> kept;
  for (const RecordedPlace* r : order) {
    if (slashes(r->path) != slashes(r->saved_as)) {
      log::warn(kTarget, "a recorded place does not match its path; chosen again");
      plan.chosen_again.push_back(r->path);
      continue;
    }
    bool refused = false;
    for (const auto& [sent, saved] : ancestor_pairs(r->path, r->saved_as)) {
      auto known = taken.taken_lookup(sent);
      // A sent folder must map to one saved folder. A record that would put it somewhere other
      // than an earlier accepted record did is refused.
      if ((known && *known != saved) || folder_place_blocked(context, saved)) {
        refused = true;
        break;
      }
    }
    if (!refused && !taken.taken_path_is_free(r->saved_as, r->path)) refused = true;
    if (refused) {
      log::warn(kTarget, "a recorded place is no longer free here; chosen again");
      plan.chosen_again.push_back(r->path);
      continue;
    }
    taken.taken_mark_path(r->saved_as, r->path);
    taken.taken_mark_exact(r->path, r->saved_as);
    kept.try_emplace(r->path, r->saved_as);
  }

  // 2. Files whose path kept its place.
  if (!kept.empty()) {
    for (std::size_t i = 0; i < n_files; ++i) {
      // left_out is not asked here, so a left-out file with an accepted record takes the recorded
      // place.
      if (auto it = kept.find(files[i]); it != kept.end()) place[i] = it->second;
    }
  }

  // 3. Own paths.
  for (std::size_t i = 0; i < n_files; ++i) {
    if (place[i] || left_out.contains(i)) continue;
    const std::string& path = files[i];
    auto names = split_path(path);
    // Only the first name is tested for the marker prefix, so "docs/.brennoak-here" may keep its
    // path. The fourth pass escapes the same position.
    if (escape_marker_name(names[0])) continue;
    bool ok = true;
    for (auto name : names) {
      if (name_problem(name, rules.windows)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    std::string prefix;
    for (std::size_t k = 0; k + 1 < names.size() && ok; ++k) {
      if (k) prefix += '/';
      prefix += names[k];
      if (auto known = taken.taken_lookup(prefix)) {
        // If an accepted record moved this folder elsewhere, the file cannot keep its own path; it
        // goes to the fourth pass, which follows the folder.
        ok = *known == prefix;
      } else {
        ok = taken.folder_place_fits(taken.compare_form(prefix), prefix) &&
             path_kind(context, prefix, false, i) != 1;
      }
    }
    if (!ok || !taken.taken_path_is_free(path, path)) continue;
    // Only "is a folder there?" is asked here: no content is read.
    if (path_kind(context, path, false, i) == 2) continue;
    taken.taken_mark_path(path, path);
    taken.taken_mark_exact(path, path);
    place[i] = path;
  }

  // 4. Chosen places.
  std::unordered_map<FamilyKey, unsigned, FamilyHash> next_number;
  for (std::size_t i = 0; i < n_files; ++i) {
    if (place[i]) continue;
    const std::string& path = files[i];
    if (left_out.contains(i)) {
      // The path is filled in without being marked as taken, so a left-out file does not block the
      // others.
      place[i] = path;
      continue;
    }
    auto names = split_path(path);
    std::string sent_prefix;
    std::string saved_prefix;
    bool placed = true;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const bool is_file = k + 1 == names.size();
      if (k) sent_prefix += '/';
      sent_prefix += names[k];
      if (!is_file) {
        // The first file to need a folder chooses its place and later files reuse it, which keeps
        // the files of one sent folder together.
        if (auto known = taken.taken_lookup(sent_prefix)) {
          saved_prefix = *known;
          continue;
        }
      }
      std::string base(names[k]);
      if (k == 0) {
        // Escaping comes before the repair, so the added underscore is counted when savable_name
        // checks the length.
        if (auto escaped = escape_marker_name(base)) base = std::move(*escaped);
      }
      base = savable_name(base, rules.windows);

      FamilyKey family{saved_prefix, base, is_file};
      // A family whose numbers are used up holds 1001 here; the loop below then does not run and
      // the file is left out without another look.
      auto [memo, fresh] = next_number.try_emplace(family, 1u);
      unsigned n = memo->second;
      bool all_refused_for_good = true;
      std::optional<std::string> accepted;
      for (; n <= kLastNumber; ++n) {
        std::string candidate =
            join_prefix(saved_prefix, n == 1 ? base : numbered_name(base, n, is_file, rules.windows));
        if (counters) ++counters->candidates;
        bool for_good = true;
        bool ok;
        if (is_file) {
          ok = taken.taken_path_is_free(candidate, path);
          if (ok) {
            int kind = path_kind(context, candidate, true, i);
            // A file place is accepted only on 0, whereas a folder place below is refused only on
            // 1 and so may be a folder that already exists.
            ok = kind == 0;
            // A regular file there may hold another file's content: not refused for good.
            if (!ok && kind == 1) for_good = path_kind(context, candidate, false, i) != 1 || !place_blob_hash(context, candidate);
          }
        } else {
          ok = taken.folder_place_fits(taken.compare_form(candidate), sent_prefix) &&
               path_kind(context, candidate, false, i) != 1;
        }
        if (ok) {
          accepted = std::move(candidate);
          break;
        }
        if (!for_good) all_refused_for_good = false;
        // The memo moves only through an unbroken run of final refusals. If 1 and 2 are refused
        // for good, 3 is not and 4 is accepted, it stays at 3, so the next file of this name tries
        // 3 again.
        if (all_refused_for_good) memo->second = n + 1;
      }
      if (!accepted) {
        placed = false;
        break;
      }
      if (all_refused_for_good) memo->second = n + 1;  // the accepted one is taken from now on
      if (is_file) {
        taken.taken_mark_path(*accepted, path);
        place[i] = std::move(*accepted);
      } else {
        taken.taken_mark(taken.compare_form(*accepted), sent_prefix);
        taken.save_folder(sent_prefix, *accepted);
        saved_prefix = std::move(*accepted);
      }
    }
    if (!placed) {
      // 5. No place.
      log::warn(kTarget, "a file left out: every place for it is in the way");
      plan.no_place.push_back(i);
      // The last pass reads a place for each index, so even a file without one needs an entry.
      place[i] = path;
    }
  }

  // 6. Lines.
  SavedLinesBuilder lines;
  // The fourth pass appends to no_place in rising file order, so one cursor moving along with i
  // finds each entry without a search.
  std::size_t np = 0;
  plan.places.reserve(n_files);
  for (std::size_t i = 0; i < n_files; ++i) {
    bool no_place = np < plan.no_place.size() && plan.no_place[np] == i;
    if (no_place) ++np;
    // The line must be added before the place is moved into the plan just below.
    if (!no_place && !left_out.contains(i)) lines.add(files[i], *place[i]);
    plan.places.push_back(std::move(*place[i]));
  }
  plan.lines = lines.take();
  return plan;
}

}  // namespace brennoak::core::download
