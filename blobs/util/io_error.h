// The I/O error of the blob store: a kind and a short lower-case text ("cannot export partial
// entry"), an operating-system error, or another error carried inside (a peer stream's failure,
// the metadata actor's error). Plain value; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "blobs/util/error.h"
#include "platform/io/io_kind.h"

namespace brennoak::blobs {

// Every kind an I/O error may have, shared with the core and the peer layer.
using IoKind = io::IoKind;
using io::io_kind_of_errno;
using io::to_string;

class IoError final : public ChainError {
 public:
  IoError() = default;
  static IoError from_errno(int error);
  static IoError last_os_error();
  static IoError custom(IoKind kind, std::string text);
  // Kind and no text of its own: shows the carried error's text.
  static IoError carrying(IoKind kind, ErrorPtr inner);
  // Kind, a text, and the error that caused it.
  static IoError with_source(IoKind kind, std::string text, ErrorPtr inner);

  IoKind kind() const { return kind_; }
  int os_error() const { return os_error_; }
  // The carried error, if any (a peer stream's failure, say).
  const ChainError* inner() const { return inner_.get(); }
  const ErrorPtr& inner_ptr() const { return inner_; }
  std::string message() const;

  std::string own_text() const override { return message(); }
  const ChainError* source() const override;
  std::string variant_name() const override { return "IoError"; }
  std::vector<std::pair<std::string, std::string>> fields() const override;

 private:
  IoKind kind_ = IoKind::Other;
  int os_error_ = 0;
  std::string text_;
  ErrorPtr inner_;
};

// The error of a reply stream that ended before the item its reader waits for.
IoError unexpected_end_of_stream();

}  // namespace brennoak::blobs
