// The error chain of the blob store's error types: each error has a text of its own, may wrap
// another error as its source, may be transparent (it shows its source's text in its place) and
// may record the place where it was made (only while location capture is on, decided once per
// process from BRENNOAK_BACKTRACE ("full" or "1") or else BRENNOAK_ERROR_LOCATION ("1")).
//
// Four printed forms: display (the text), alternate display (the texts of the error and its
// causes joined with ": "), debug (a report: the text, then "Caused by:" and one indented line
// per cause) and alternate debug (the variants as structures). Plain values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace brennoak::blobs {

struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string to_string() const;
};

// Whether errors record their place; read from the environment on first use.
bool location_capture_on();
// The place of `loc` when capture is on, else none.
std::optional<Location> capture_location(const std::source_location& loc);

class ChainError {
 public:
  virtual ~ChainError() = default;
  // The variant's own text (for a transparent variant: its name-like own text).
  virtual std::string own_text() const = 0;
  virtual const ChainError* source() const { return nullptr; }
  virtual bool transparent() const { return false; }
  virtual const std::optional<Location>& location() const;
  // Alternate debug form: the variant's name and its fields other than source and meta.
  virtual std::string variant_name() const = 0;
  virtual std::vector<std::pair<std::string, std::string>> fields() const { return {}; }
};

// Display form: passes over transparent variants that have a source.
std::string display(const ChainError& error);
std::string display_alternate(const ChainError& error);
std::string debug_report(const ChainError& error);
std::string debug_alternate(const ChainError& error);

// An error whose text is its message, with its recorded place: "invalid hash sequence".
class MessageError final : public ChainError {
 public:
  explicit MessageError(std::string message,
                        const std::source_location& loc = std::source_location::current())
      : message_(std::move(message)), location_(capture_location(loc)) {}
  std::string own_text() const override { return message_; }
  const std::optional<Location>& location() const override { return location_; }
  std::string variant_name() const override { return "Message"; }
  std::vector<std::pair<std::string, std::string>> fields() const override;

 private:
  std::string message_;
  std::optional<Location> location_;
};

// A fixed cause text with no place of its own ("Receiver closed").
class TextCause final : public ChainError {
 public:
  explicit TextCause(std::string text) : text_(std::move(text)) {}
  std::string own_text() const override { return text_; }
  std::string variant_name() const override { return text_; }

 private:
  std::string text_;
};

using ErrorPtr = std::shared_ptr<const ChainError>;

template <class E>
ErrorPtr share_error(E error) {
  return std::make_shared<const E>(std::move(error));
}

}  // namespace brennoak::blobs
