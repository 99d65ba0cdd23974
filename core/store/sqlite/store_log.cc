/*
 * Sends each structured record to one of two places, chosen under a single mutex: the shared
 * buffer while a Capture lives, otherwise standard error. The buffer is tried before the
 * environment filter, so a capture takes records of every level. Capture objects hold no data of
 * their own; their constructor, destructor and readers all work on that one buffer.
 */
#include "core/store/sqlite/store_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace brennoak::core::store::log {
namespace {

std::mutex g_mutex;
std::optional<std::vector<Record>> g_capture;

const char* level_word(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    default:
      return "DEBUG";
  }
}

// The filter: "error" (default), "warn", "info" or "debug" in BRENNOAK_LOG.
Level threshold() {
  // Looked up for each record that is not captured; an unset or unknown value, "WARN" in capitals
  // included, gives Error.
  const char* v = std::getenv("BRENNOAK_LOG");
  if (v == nullptr) return Level::Error;
  std::string s(v);
  if (s == "warn") return Level::Warn;
  if (s == "info") return Level::Info;
  if (s == "debug" || s == "trace") return Level::Debug;
  return Level::Error;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::lock_guard lock(g_mutex);
  if (g_capture) {
    Record r{level, std::string(target), std::string(message), {}};
    for (const auto& [k, v] : fields) r.fields.emplace_back(std::string(k), v);
    g_capture->push_back(std::move(r));
    return;
  }
  // Levels count up from Error (0) to Debug (3): under "warn" (1) an Info record (2) is dropped.
  if (static_cast<int>(level) > static_cast<int>(threshold())) return;
  std::string line = std::string(level_word(level)) + " " + std::string(target) + ": " +
                     std::string(message);
  for (const auto& [k, v] : fields) line += " " + std::string(k) + "=" + v;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

Capture::Capture() {
  std::lock_guard lock(g_mutex);
  g_capture.emplace();
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  g_capture.reset();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(g_mutex);
  return g_capture ? *g_capture : std::vector<Record>{};
}

// Takes no lock itself, since records() locks the non-recursive mutex and returns a copy to
// search.
std::vector<Record> Capture::with_message(std::string_view message) const {
  std::vector<Record> out;
  for (auto& r : records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

}  // namespace brennoak::core::store::log
