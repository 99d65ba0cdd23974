// Structured log records of the store and the room ledger (time, level, target, message, named
// fields). Records go to standard error when the level passes; tests may take them instead.
// Any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennoak::core::store::log {

enum class Level { Error, Warn, Info, Debug };

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using Field = std::pair<std::string_view, std::string>;

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}

// While a capture lives, every record is appended to it (and not written). One at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  std::vector<Record> with_message(std::string_view message) const;
};

}  // namespace brennoak::core::store::log
