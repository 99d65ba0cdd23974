/*
 * Filters log records, turns them into text lines and hands them to a spdlog logger. One installed
 * setup (filter, colour choice, logger) serves the whole process: init reads it from the
 * environment, init_with puts it in place, and current fetches it for each record, or an
 * errors-only fallback when there is none. write then checks the filter, formats the line, adds
 * the thread's span context and logs it. spdlog does no filtering or layout of its own here; its
 * pattern is the bare message.
 */
#include "platform/log/log.h"

#include "platform/log/span.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace brennoak::log {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Level> parse_level(std::string_view text) {
  auto t = lower(text);
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "err" || t == "error" || t == "critical") return Level::Error;
  if (t == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Installed {
  Filter filter;
  bool colour = false;
  std::shared_ptr<spdlog::logger> logger;
};

// Never destroyed: threads that outlive main (a store's reaper, say) may still log during exit.
std::shared_mutex& installed_mutex = *new std::shared_mutex;
// Null until init_with fills it and after reset_for_tests; read under a shared lock, replaced
// under an exclusive one.
std::shared_ptr<Installed>& installed = *new std::shared_ptr<Installed>;

// Hands out a shared owner, not a reference, so the caller can format and write without the lock,
// and a reset meanwhile does not destroy the setup under it.
std::shared_ptr<Installed> current() {
  {
    std::shared_lock lock(installed_mutex);
    if (installed) return installed;
  }
  // Not installed: errors only, plain, to standard error.
  static auto& fallback = *new std::shared_ptr<Installed>([] {
    auto f = std::make_shared<Installed>();
    f->logger = std::make_shared<spdlog::logger>("brennoak",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
    f->logger->set_pattern("%v");
    f->logger->set_level(spdlog::level::trace);
    return f;
  }());
  return fallback;
}

// Padded to five characters so the targets line up. write looks for this same text in the finished
// line, padding included.
const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "?";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view spec) {
  Filter f;
  f.default_level_ = Level::Error;
  std::size_t start = 0;
  // The test is <= so that a trailing comma gets one last, empty part, which is skipped: for
  // "info," start goes 0, 5, 6 against a size of 5.
  while (start <= spec.size()) {
    auto end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    auto part = trim(spec.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::unexpected("unknown log level “" + std::string(part) + "”");
      f.default_level_ = *level;
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (target.empty()) return std::unexpected("a log directive names no target");
    if (!level) {
      return std::unexpected("unknown log level “" + std::string(trim(part.substr(eq + 1))) + "”");
    }
    f.targets_.emplace_back(std::string(target), *level);
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Off is the highest number, so without this a record at Off would pass the comparison at the
  // end.
  if (level == Level::Off) return false;
  // The most specific directive that covers the target decides.
  std::size_t best_len = 0;
  Level best = default_level_;
  bool found = false;
  for (const auto& [name, l] : targets_) {
    // Either the same target or one that continues with "::": share covers share::pass but not
    // shared.
    bool covers = target == name ||
                  (target.size() > name.size() + 1 && target.starts_with(name) &&
                   target.substr(name.size(), 2) == "::");
    // With >= the later of two directives for the same name wins: "a=off,a=debug" gives debug.
    if (covers && (!found || name.size() >= best_len)) {
      best = l;
      best_len = name.size();
      found = true;
    }
  }
  return best != Level::Off && level >= best;
}

bool colour_for_no_color(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::expected<void, LogError> init_with(Filter filter, bool colour,
                                        std::shared_ptr<spdlog::sinks::sink> sink) {
  // Held from the check to the assignment, so two racing installs cannot both succeed.
  std::unique_lock lock(installed_mutex);
  if (installed) return std::unexpected(LogError{"logging is already installed"});
  auto inst = std::make_shared<Installed>();
  inst->filter = std::move(filter);
  inst->colour = colour;
  inst->logger = std::make_shared<spdlog::logger>("brennoak", std::move(sink));
  inst->logger->set_pattern("%v");
  // Lets everything through, as the filter has already decided in write.
  inst->logger->set_level(spdlog::level::trace);
  inst->logger->flush_on(spdlog::level::trace);
  installed = std::move(inst);
  return {};
}

std::expected<void, LogError> init() {
  Filter filter;
  const char* spec = std::getenv("SPDLOG_LEVEL");
  std::string bad;
  if (spec) {
    // A spec that fails to parse is dropped whole; the errors-only default filter stays.
    auto parsed = Filter::parse(spec);
    if (parsed) {
      filter = *parsed;
    } else {
      bad = parsed.error();
    }
  }
  auto r = init_with(filter, colour_for_no_color(std::getenv("NO_COLOR")),
                     std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (r && !bad.empty()) {
    write(Level::Warn, "brennoak_platform::log", "ignoring SPDLOG_LEVEL", {field("error", bad)});
  }
  return r;
}

void reset_for_tests() {
  std::unique_lock lock(installed_mutex);
  installed.reset();
}

bool enabled(Level level, std::string_view target) { return current()->filter.enabled(level, target); }

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields, bool colour) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // What is left after whole seconds: 12.345678 s gives secs 12 and micros 345678.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) {
    line += level_colour(level);
    line += level_name(level);
    line += "\x1b[0m";
  } else {
    line += level_name(level);
  }
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto inst = current();
  if (!inst->filter.enabled(level, target)) return;
  auto line = format_record(level, target, message, fields, inst->colour);
  // The spans entered on this thread go before the target, as the record's context.
  if (const std::string& context = current_span_context(); !context.empty()) {
    // Finds the first space after the level name, which with colour on lies beyond the reset code,
    // and inserts behind it. " INFO a: first" with context tx{op=Read 3} becomes " INFO tx{op=Read
    // 3}: a: first".
    const auto at = line.find(' ', line.find(level_name(level)) + std::string_view(level_name(level)).size());
    if (at != std::string::npos) line.insert(at + 1, context + ": ");
  }
  // The spdlog level is fixed, since the line already shows the real one. The line goes in as an
  // argument because its own braces, as in tx{op=Read 3}, would otherwise be read as format
  // fields.
  inst->logger->log(spdlog::level::info, "{}", line);
}

}  // namespace brennoak::log
