// The error of every metadata operation of the file-system store, and its trip through io
// errors: outside the metadata actor it travels inside an io error of kind Other. Plain value;
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "core/io/io_error.h"

namespace brennoak::blobs::fs::meta {

class ActorError {
 public:
  enum class Kind : std::uint8_t {
    Table,
    Database,
    Transaction,
    Commit,
    Storage,
    Inconsistent,
    Other,
  };

  static ActorError table(std::string source,
                          std::source_location at = std::source_location::current());
  static ActorError database(std::string source,
                             std::source_location at = std::source_location::current());
  static ActorError transaction(std::string source,
                                std::source_location at = std::source_location::current());
  static ActorError commit(std::string source,
                           std::source_location at = std::source_location::current());
  static ActorError storage(std::string source,
                            std::source_location at = std::source_location::current());
  static ActorError inconsistent(std::string msg,
                                 std::source_location at = std::source_location::current());
  static ActorError other(std::string source,
                          std::source_location at = std::source_location::current());

  Kind kind() const { return kind_; }
  // The engine's message (or, for Inconsistent, the variant's own text; for Other, its source).
  const std::string& source() const { return text_; }
  // Where the error was made; only while location capture is on (BRENNOAK_ERROR_LOCATION=1).
  const std::optional<std::source_location>& location() const { return location_; }

  // "table error: {source}", ..., "inconsistent database state: {msg}", "ActorError::Other".
  std::string message() const;
  // The message followed by the sources it does not show, joined by ": ".
  std::string chain() const;

  bool operator==(const ActorError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  ActorError(Kind kind, std::string text, std::source_location at);
  Kind kind_;
  std::string text_;
  std::optional<std::source_location> location_;
};

// Decided once per process from the environment.
bool error_location_capture();

// An io error of kind Other carrying the error.
core::IoError to_io_error(ActorError error);
// The ActorError an io error carries, if any.
const ActorError* actor_error_of(const core::IoError& error);

}  // namespace brennoak::blobs::fs::meta
