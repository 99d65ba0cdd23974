/*
 * Builds the fixed transport failures, gives each error enumeration its text and variant name, and
 * turns transport failures into io errors or export errors. The factories put the specific reason
 * in a TextCause, and to_io() later picks the io kind by comparing that text, so the factory
 * strings and the comparisons have to change together. export_bao_error_from_rpc() relies on
 * to_io() for write failures and wraps other kinds whole.
 */
#include "blobs/api/errors.h"

namespace brennoak::blobs::api {

RpcError RpcError::send_closed() {
  return RpcError(Kind::Send, std::make_shared<TextCause>("Receiver closed"));
}
RpcError RpcError::oneshot_closed() {
  return RpcError(Kind::OneshotRecv, std::make_shared<TextCause>("Sender closed"));
}
RpcError RpcError::too_large() {
  return RpcError(Kind::Write, std::make_shared<TextCause>("Maximum message size exceeded"));
}
RpcError RpcError::serialize_failed() {
  return RpcError(Kind::Write, std::make_shared<TextCause>("Error serializing"));
}

std::string RpcError::own_text() const {
  switch (kind_) {
    case Kind::Request: return "Request error";
    case Kind::Send: return "Send error";
    case Kind::MpscRecv: return "Mpsc recv error";
    case Kind::OneshotRecv: return "Oneshot recv error";
    case Kind::Write: return "Recv error";
  }
  // Reached only when kind_ holds a value outside the enumeration. The switch has no default
  // label, so a compiler that checks enum switches can point out a Kind added without a case; the
  // other switches here follow the same pattern.
  return "Send error";
}

std::string RpcError::variant_name() const {
  switch (kind_) {
    case Kind::Request: return "Request";
    case Kind::Send: return "Send";
    case Kind::MpscRecv: return "MpscRecv";
    case Kind::OneshotRecv: return "OneshotRecv";
    case Kind::Write: return "Write";
  }
  return "Send";
}

IoError RpcError::to_io() const {
  // An io cause is returned as it is, keeping its own kind; the text matching below would
  // otherwise turn most such causes into Other. With no cause the cast gives null and the code
  // goes on.
  if (auto io = dynamic_cast<const IoError*>(cause_.get())) return *io;
  // Without a cause the own text stands in. "Send error", for example, equals none of the strings
  // below and ends as IoKind::Other.
  std::string text = cause_ ? display(*cause_) : own_text();
  if (text == "Maximum message size exceeded") return IoError::custom(IoKind::InvalidData, text);
  if (text == "Receiver closed" || text == "Sender closed") {
    return IoError::custom(IoKind::BrokenPipe, text);
  }
  if (text == "Error serializing") return IoError::custom(IoKind::InvalidData, text);
  return IoError::custom(IoKind::Other, text);
}

std::string ExportBaoError::own_text() const {
  switch (kind_) {
    case Kind::Send: return "send error";
    case Kind::MpscRecv: return "mpsc recv error";
    case Kind::OneshotRecv: return "oneshot recv error";
    case Kind::Request: return "request error";
    case Kind::ExportBaoIo: return "io error";
    case Kind::ExportBaoInner: return "encode error";
    case Kind::ClientError: return "client error";
  }
  return "io error";
}

std::string ExportBaoError::variant_name() const {
  switch (kind_) {
    case Kind::Send: return "Send";
    case Kind::MpscRecv: return "MpscRecv";
    case Kind::OneshotRecv: return "OneshotRecv";
    case Kind::Request: return "Request";
    case Kind::ExportBaoIo: return "ExportBaoIo";
    case Kind::ExportBaoInner: return "ExportBaoInner";
    case Kind::ClientError: return "ClientError";
  }
  return "ExportBaoIo";
}

// Passes the caller's loc on, so the recorded place is where the failure was converted and not a
// line in this function.
ExportBaoError export_bao_error_from_rpc(const RpcError& error, const std::source_location& loc) {
  using K = ExportBaoError::Kind;
  switch (error.kind()) {
    case RpcError::Kind::Send: return ExportBaoError(K::Send, share_error(error), loc);
    case RpcError::Kind::MpscRecv: return ExportBaoError(K::MpscRecv, share_error(error), loc);
    case RpcError::Kind::OneshotRecv: return ExportBaoError(K::OneshotRecv, share_error(error), loc);
    case RpcError::Kind::Request: return ExportBaoError(K::Request, share_error(error), loc);
    // Write has no export kind of its own, so its io form becomes the source and the RpcError
    // layer is dropped: too_large() turns into ExportBaoIo over an InvalidData error reading
    // "Maximum message size exceeded".
    case RpcError::Kind::Write: return ExportBaoError(K::ExportBaoIo, share_error(error.to_io()), loc);
  }
  return ExportBaoError(K::Send, share_error(error), loc);
}

std::string ProgressError::own_text() const {
  switch (kind_) {
    case Kind::Limit: return "limit";
    case Kind::Permission: return "permission";
    case Kind::Internal: return "ProgressError::Internal";
  }
  return "limit";
}

std::string ProgressError::variant_name() const {
  switch (kind_) {
    case Kind::Limit: return "Limit";
    case Kind::Permission: return "Permission";
    case Kind::Internal: return "Internal";
  }
  return "Limit";
}

std::string HandleGetError::own_text() const {
  switch (kind_) {
    case Kind::ExportBao: return "HandleGetError::ExportBao";
    case Kind::InvalidHashSeq: return "Invalid hash sequence";
    case Kind::InvalidOffset: return "Invalid offset";
  }
  return "Invalid offset";
}

std::string HandleGetError::variant_name() const {
  switch (kind_) {
    case Kind::ExportBao: return "ExportBao";
    case Kind::InvalidHashSeq: return "InvalidHashSeq";
    case Kind::InvalidOffset: return "InvalidOffset";
  }
  return "InvalidOffset";
}

// Unlike its siblings, this text already includes the source's, after a prefix chosen by kind. A
// null source would leave the prefix alone, though rpc() and inner() both pass one.
std::string RequestError::own_text() const {
  std::string src = source_ ? display(*source_) : std::string();
  return (kind_ == Kind::Rpc ? "rpc error: " : "inner error: ") + src;
}

std::string RequestError::variant_name() const { return kind_ == Kind::Rpc ? "Rpc" : "Inner"; }

}  // namespace brennoak::blobs::api
