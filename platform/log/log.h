// Structured logging: records of time, level, target (a module path such as
// brennoak_core::share::pass), message and named fields, written as text lines to standard
// error. The filter comes from SPDLOG_LEVEL ("warn,brennoak_core::share=debug": a default level,
// then target=level pairs; a target covers every target below it) and defaults to errors only.
// Colour is off when NO_COLOR is set to a non-empty value. Any thread.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace brennoak::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct Field {
  std::string name;
  std::string value;
};

template <class V>
Field field(std::string_view name, const V& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

class Filter {
 public:
  // Errors only.
  Filter() = default;
  // Parses the directives; an unknown level or an empty target is an error naming it.
  static std::expected<Filter, std::string> parse(std::string_view spec);
  bool enabled(Level level, std::string_view target) const;
  Level default_level() const { return default_level_; }

 private:
  Level default_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> targets_;
};

struct LogError {
  std::string text;
  const std::string& message() const { return text; }
};

// Installs logging for the process from the environment (SPDLOG_LEVEL, NO_COLOR). A second
// install is an error. Before install, errors go to standard error without colour.
std::expected<void, LogError> init();

// Installs with an explicit filter, colour choice and sink (tests).
std::expected<void, LogError> init_with(Filter filter, bool colour,
                                        std::shared_ptr<spdlog::sinks::sink> sink);
// Drops the installed logging again (tests only).
void reset_for_tests();

// Whether colour is on for a NO_COLOR value (nullptr: unset).
bool colour_for_no_color(const char* no_color);

bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// One record as the text line written (without the line end).
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields, bool colour);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

}  // namespace brennoak::log
