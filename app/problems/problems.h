// The lasting problems shown in the window: at most one for the application and one per vorle,
// in memory only. Every change is announced with "problems-changed". Any thread; the problems
// lock is held for one map operation and never while emitting.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ids/ids.h"
#include "platform/shell/shell.h"

namespace brennoak::app::problems {

struct VorleProblem {
  enum class Kind { Failed, Ejected, SeenSlowly, Cleared };
  Kind kind = Kind::Cleared;
  std::string message;  // Failed only

  static VorleProblem failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static VorleProblem ejected() { return {Kind::Ejected, {}}; }
  static VorleProblem seen_slowly() { return {Kind::SeenSlowly, {}}; }
  static VorleProblem cleared() { return {Kind::Cleared, {}}; }
  bool operator==(const VorleProblem&) const = default;
};

// null, or {"kind": "failed", "message": ...} / {"kind": "ejected"} / {"kind": "seen_slowly"}.
nlohmann::ordered_json problem_json(const std::optional<VorleProblem>& problem);

using Key = std::optional<core::VorleId>;  // none: the application as a whole

class Problems {
 public:
  static constexpr const char* kShellName = "brennoak_app::problems::Problems";
  // Whether the list changed.
  bool put(const Key& key, const VorleProblem& problem);
  std::optional<VorleProblem> get(const Key& key) const;

 private:
  mutable std::mutex mu_;
  std::map<Key, VorleProblem> map_;
};

void show_problem(shell::App& app, const Key& key, const VorleProblem& problem);
// The lines joined by line feeds as the application's failed problem; none changes nothing.
void show_problem_lines(shell::App& app, const std::vector<std::string>& lines);
std::optional<VorleProblem> problem_for(const Problems& problems, const Key& key);

}  // namespace brennoak::app::problems
