// Where each file of a version is saved in the receive folder: its own path when savable and
// free, the place recorded for it earlier while that still fits, else the smallest savable
// change of its path, numbered " (2)" to " (1000)" when taken. Decides names only; looks at the
// disk through the receive context and never writes. Blocking (reads the disk); one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/download/files/files.h"
#include "core/download/saved_lines/saved_lines.h"
#include "core/download/saved_names/saved_names.h"

namespace brennoak::core::download {

inline constexpr unsigned kLastNumber = 1000;

struct SavedPlan {
  std::vector<std::string> places;        // one per file, in file order
  std::vector<SavedLine> lines;           // files saved under another name
  std::vector<std::string> chosen_again;  // recorded paths whose place was refused
  std::vector<std::size_t> no_place;      // files every place of which was taken
};

struct RecordedPlace {
  std::string path;
  std::string saved_as;
};

// Candidate looks, for tests and benchmarks.
struct PlanCounters {
  std::uint64_t candidates = 0;
};

SavedPlan plan_saved_paths(std::span<const std::string> files, std::span<const RecordedPlace> recorded,
                           const std::unordered_set<std::size_t>& left_out, ReceiveContext& context,
                           NameRules rules, PlanCounters* counters = nullptr);

// The numbered form of a base name: "stem (n).ext" (files) or "name (n)" (folders), cut to fit.
std::string numbered_name(std::string_view base, unsigned n, bool is_file, bool windows);

}  // namespace brennoak::core::download
