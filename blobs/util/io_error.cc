#include "blobs/util/io_error.h"

#include <cerrno>
#include <cstring>

namespace brennoak::blobs {

std::string_view to_string(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::ResourceBusy: return "ResourceBusy";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

IoKind io_kind_of_errno(int error) {
  switch (error) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case EBUSY: return IoKind::ResourceBusy;
    case EPIPE: return IoKind::BrokenPipe;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ENOTCONN: return IoKind::NotConnected;
    case EINTR: return IoKind::Interrupted;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int error) {
  IoError e;
  e.kind_ = io_kind_of_errno(error);
  e.os_error_ = error;
  return e;
}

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
  if (text_.empty()) return inner_->source();
  return inner_.get();
}

std::vector<std::pair<std::string, std::string>> IoError::fields() const {
  return {{"kind", std::string(to_string(kind_))}, {"message", "\"" + message() + "\""}};
}

IoError unexpected_end_of_stream() { return IoError::custom(IoKind::Other, "unexpected end of stream"); }

}  // namespace brennoak::blobs
