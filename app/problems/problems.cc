/*
 * Keeps the current problem for each key and tells the window when one changes. show_problem
 * stores through Problems::put, whose result decides whether the event is sent; the lookups return
 * copies, so no reference into the map leaves the lock.
 */
#include "app/problems/problems.h"

#include "platform/log/log.h"

namespace brennoak::app::problems {

nlohmann::ordered_json problem_json(const std::optional<VorleProblem>& problem) {
  if (!problem) return nullptr;
  switch (problem->kind) {
    case VorleProblem::Kind::Failed:
      return {{"kind", "failed"}, {"message", problem->message}};
    case VorleProblem::Kind::Ejected:
      return {{"kind", "ejected"}};
    case VorleProblem::Kind::SeenSlowly:
      return {{"kind", "seen_slowly"}};
    case VorleProblem::Kind::Cleared:
      return {{"kind", "cleared"}};
  }
  // Reached only by a kind outside the named values, which is shown as no problem.
  return nullptr;
}

bool Problems::put(const Key& key, const VorleProblem& problem) {
  std::lock_guard lock(mu_);
  // Cleared is never stored: it removes the entry, and counts as a change only if there was one.
  if (problem.kind == VorleProblem::Kind::Cleared) return map_.erase(key) > 0;
  auto it = map_.find(key);
  // Compares kind and message, so repeating the same failure is silent while a new text is a
  // change.
  if (it != map_.end() && it->second == problem) return false;
  map_[key] = problem;
  return true;
}

std::optional<VorleProblem> Problems::get(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void show_problem(shell::App& app, const Key& key, const VorleProblem& problem) {
  if (problem.kind == VorleProblem::Kind::Failed) {
    log::warn("brennoak_app::problems", "a problem shown in the window",
              {log::field("message", problem.message)});
  }
  // The event carries no data. put has released its lock by now, so a listener may read the
  // problems at once.
  if (app.state<Problems>().put(key, problem)) app.emit("problems-changed", nullptr);
}

void show_problem_lines(shell::App& app, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before every line but the first, so the text has no trailing line feed.
    if (i) text += '\n';
    text += lines[i];
  }
  show_problem(app, std::nullopt, VorleProblem::failed(std::move(text)));
}

std::optional<VorleProblem> problem_for(const Problems& problems, const Key& key) {
  return problems.get(key);
}

}  // namespace brennoak::app::problems
