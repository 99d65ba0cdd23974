// An I/O error as the byte streams of the core carry it: an operating-system error number, or a
// kind with a text of our own, optionally carrying an error of another module (a blob format
// error travels inside the stream that met it). Plain value; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/io/io_kind.h"

namespace brennoak::core {

// The kinds are the ones every layer shares.
using IoKind = io::IoKind;
using io::io_kind_of_errno;

// What an IoError may carry besides its text: another module's error, taken out again by that
// module (dynamic_cast on payload()).
class IoPayload {
 public:
  virtual ~IoPayload() = default;
  virtual std::string message() const = 0;
};

class IoError {
 public:
  // errno value of a failed system call.
  static IoError from_errno(int error);
  static IoError last_os_error();
  static IoError from_code(std::error_code code);
  static IoError custom(IoKind kind, std::string text);
  static IoError carrying(IoKind kind, std::shared_ptr<const IoPayload> payload);

  IoKind kind() const { return kind_; }
  // 0 when the error is not the system's.
  int os_error() const { return os_error_; }
  const IoPayload* payload() const { return payload_.get(); }
  // The system's words for an OS error, else our text (or the payload's message).
  std::string message() const;

 private:
  IoKind kind_ = IoKind::Other;
  int os_error_ = 0;
  std::string text_;
  std::shared_ptr<const IoPayload> payload_;
};

// The error as a std::error_code for error types that hold one: the system's number, or our
// own texts ("sharing stopped", "the vorle stopped", ...) in a category of their own; other
// texts read "I/O error".
std::error_code io_error_code(const IoError& error);

}  // namespace brennoak::core
