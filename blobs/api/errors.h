// Errors of the store interface: the transport failures between a handle and its store
// (RpcError), and the enumerations that the client operations and the blob provider report
// (ExportBaoError, ProgressError, HandleGetError, RequestError). Each variant that wraps a failure keeps it as its source and records where it was
// made while location capture is on. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "blobs/util/error.h"
#include "blobs/util/io_error.h"

namespace brennoak::blobs::api {

class RpcError final : public ChainError {
 public:
  enum class Kind : std::uint8_t { Request, Send, MpscRecv, OneshotRecv, Write };

  RpcError() = default;
  RpcError(Kind kind, ErrorPtr cause) : kind_(kind), cause_(std::move(cause)) {}
  // The command channel is closed: "Send error", cause "Receiver closed".
  static RpcError send_closed();
  // The answer was dropped unanswered: "Oneshot recv error", cause "Sender closed".
  static RpcError oneshot_closed();
  // A request over the 16 MiB limit: "Recv error", cause "Maximum message size exceeded".
  static RpcError too_large();
  // A request that cannot be encoded: "Recv error", cause "Error serializing".
  static RpcError serialize_failed();

  Kind kind() const { return kind_; }
  const ChainError* cause() const { return cause_.get(); }
  // As an io error: a closed channel is broken pipe, the size limit invalid data, an io cause
  // that io error.
  IoError to_io() const;
  std::string message() const { return display(*this); }

  std::string own_text() const override;
  const ChainError* source() const override { return cause_.get(); }
  std::string variant_name() const override;

 private:
  Kind kind_ = Kind::Send;
  ErrorPtr cause_;
};

// Shared shape of the enumerations below: a source and the recorded place.
class VariantError : public ChainError {
 public:
  const ChainError* source() const override { return source_.get(); }
  const ErrorPtr& source_ptr() const { return source_; }
  const std::optional<Location>& location() const override { return meta_; }
  std::string message() const { return display(*this); }

 protected:
  VariantError(ErrorPtr source, const std::source_location& loc)
      : source_(std::move(source)), meta_(capture_location(loc)) {}
  ErrorPtr source_;
  std::optional<Location> meta_;
};

class ExportBaoError final : public VariantError {
 public:
  enum class Kind : std::uint8_t {
    Send,
    MpscRecv,
    OneshotRecv,
    Request,
    ExportBaoIo,
    ExportBaoInner,
    ClientError,
  };
  ExportBaoError(Kind kind, ErrorPtr source,
                 const std::source_location& loc = std::source_location::current())
      : VariantError(std::move(source), loc), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string own_text() const override;
  std::string variant_name() const override;

 private:
  Kind kind_;
};

// How a transport failure of an export becomes its ExportBaoError.
ExportBaoError export_bao_error_from_rpc(
    const RpcError& error, const std::source_location& loc = std::source_location::current());

class ProgressError final : public VariantError {
 public:
  enum class Kind : std::uint8_t { Limit, Permission, Internal };
  ProgressError(Kind kind, ErrorPtr source = nullptr,
                const std::source_location& loc = std::source_location::current())
      : VariantError(std::move(source), loc), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string own_text() const override;
  bool transparent() const override { return kind_ == Kind::Internal; }
  std::string variant_name() const override;

 private:
  Kind kind_;
};

class HandleGetError final : public VariantError {
 public:
  enum class Kind : std::uint8_t { ExportBao, InvalidHashSeq, InvalidOffset };
  HandleGetError(Kind kind, ErrorPtr source = nullptr,
                 const std::source_location& loc = std::source_location::current())
      : VariantError(std::move(source), loc), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string own_text() const override;
  bool transparent() const override { return kind_ == Kind::ExportBao; }
  std::string variant_name() const override;

 private:
  Kind kind_;
};

class RequestError final : public VariantError {
 public:
  enum class Kind : std::uint8_t { Rpc, Inner };
  static RequestError rpc(const RpcError& e,
                          const std::source_location& loc = std::source_location::current()) {
    return RequestError(Kind::Rpc, share_error(e), loc);
  }
  static RequestError inner(const IoError& e,
                            const std::source_location& loc = std::source_location::current()) {
    return RequestError(Kind::Inner, share_error(e), loc);
  }
  Kind kind() const { return kind_; }
  // The store's io error, for Inner.
  const IoError* io() const { return dynamic_cast<const IoError*>(source_.get()); }
  std::string own_text() const override;
  std::string variant_name() const override;

 private:
  RequestError(Kind kind, ErrorPtr source, const std::source_location& loc)
      : VariantError(std::move(source), loc), kind_(kind) {}
  Kind kind_;
};

}  // namespace brennoak::blobs::api
