// The error of every metadata operation of the file-system store. Outside the metadata actor it
// travels inside an io error of kind Other. Its source (the engine's error, or for Other the
// error it boxes) is part of the error chain; Other shows its source's text in its place.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "blobs/util/error.h"
#include "blobs/util/io_error.h"

namespace brennoak::blobs::fs::meta {

class ActorError final : public ChainError {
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
  const std::string& text() const { return text_; }

  // "table error: {source}", ..., "inconsistent database state: {msg}", "ActorError::Other".
  std::string message() const;
  // The message and the texts of its causes joined by ": ".
  std::string chain() const { return display_alternate(*this); }

  std::string own_text() const override { return message(); }
  const ChainError* source() const override { return cause_.get(); }
  bool transparent() const override { return kind_ == Kind::Other; }
  const std::optional<Location>& location() const override { return location_; }
  std::string variant_name() const override;
  std::vector<std::pair<std::string, std::string>> fields() const override;

  bool operator==(const ActorError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  ActorError(Kind kind, std::string text, std::source_location at);
  Kind kind_;
  std::string text_;
  ErrorPtr cause_;  // none for Inconsistent
  std::optional<Location> location_;
};

// An io error of kind Other carrying the error.
IoError to_io_error(ActorError error);
// The ActorError an io error carries, if any.
const ActorError* actor_error_of(const IoError& error);

}  // namespace brennoak::blobs::fs::meta
