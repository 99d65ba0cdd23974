/*
 * Builds I/O errors in their several shapes and derives the text from whichever members are set: a
 * system error code outranks the text, and the text outranks the carried error. Each factory sets
 * only the members of its shape.
 */
#include "blobs/util/io_error.h"

#include <cerrno>
#include <cstring>

namespace brennoak::blobs {

IoError IoError::from_errno(int error) {
  IoError e;
  e.kind_ = io_kind_of_errno(error);
  e.os_error_ = error;
  return e;
}

// errno is overwritten by later failing calls, so this belongs directly after the call that
// failed.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

IoError IoError::carrying(IoKind kind, ErrorPtr inner) {
  IoError e;
  e.kind_ = kind;
  e.inner_ = std::move(inner);
  return e;
}

IoError IoError::with_source(IoKind kind, std::string text, ErrorPtr inner) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  e.inner_ = std::move(inner);
  return e;
}

std::string IoError::message() const {
  if (os_error_ != 0) {
    return std::string(std::strerror(os_error_)) + " (os error " + std::to_string(os_error_) + ")";
  }
  if (text_.empty() && inner_) return display(*inner_);
  return text_;
}

const ChainError* IoError::source() const {
  // Carrying an error, the io error shows that error's text and continues with its causes.
  if (!inner_) return nullptr;
  // Without text of its own the error already shows the inner one's, so returning inner_ here
  // would repeat that text in a printed chain.
  if (text_.empty()) return inner_->source();
  return inner_.get();
}

std::vector<std::pair<std::string, std::string>> IoError::fields() const {
  return {{"kind", std::string(to_string(kind_))}, {"message", "\"" + message() + "\""}};
}

IoError unexpected_end_of_stream() { return IoError::custom(IoKind::Other, "unexpected end of stream"); }

}  // namespace brennoak::blobs
