// The errors of the peer transport and of a download round, each with the message the window
// shows. A variant that wraps another error is transparent: its message and cause are the
// wrapped error's own. Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/blob/blob.h"
#include "core/io/io_error.h"
#include "core/manifest/manifest.h"
#include "core/manifest/record.h"
#include "core/store/sqlite/store_error.h"

namespace brennoak::core {

namespace transport_error {
struct Bind { std::string text; };
struct Unreachable { std::string text; };
struct NoRecord {};
struct UnknownVorle {};
struct Refused {};
struct NotReady {};
struct Corrupt {};
struct OwnerFailed {};
struct Interrupted { std::string text; };
struct Cancelled {};
struct Protocol { std::string text; };
struct Storage { std::string text; };
struct Io { IoError error; };
}  // namespace transport_error

class TransportError {
 public:
  using Value = std::variant<transport_error::Bind, transport_error::Unreachable, transport_error::NoRecord,
                             transport_error::UnknownVorle, transport_error::Refused, transport_error::NotReady,
                             transport_error::Corrupt, transport_error::OwnerFailed,
                             transport_error::Interrupted, transport_error::Cancelled,
                             transport_error::Protocol, transport_error::Storage, transport_error::Io>;
  template <class T>
  TransportError(T value) : value_(std::move(value)) {}  // NOLINT: errors convert implicitly
  const Value& value() const { return value_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value_); }
  std::string message() const;
  // The I/O error of Io; none otherwise.
  const IoError* cause() const;

 private:
  Value value_;
};

namespace download_error {
struct Cancelled {};
struct SeekingDirectPath {};
struct RecordRejected { ManifestRecordError error; };
struct SizeMismatch { std::string path; std::uint64_t expected; std::uint64_t got; };
struct RefusedToWrite { std::string path; std::string reason; };
struct ReceivedByApp { std::filesystem::path folder; };
struct BeingForgotten {};
struct Io { std::filesystem::path path; IoError source; };
}  // namespace download_error

class DownloadError {
 public:
  using Value = std::variant<download_error::Cancelled, download_error::SeekingDirectPath,
                             download_error::RecordRejected, download_error::SizeMismatch,
                             download_error::RefusedToWrite, TransportError, ManifestError, BlobError,
                             store::StoreError, download_error::ReceivedByApp, download_error::BeingForgotten,
                             download_error::Io>;
  template <class T>
  DownloadError(T value) : value_(std::move(value)) {}  // NOLINT: errors convert implicitly
  const Value& value() const { return value_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value_); }
  std::string message() const;

 private:
  Value value_;
};

}  // namespace brennoak::core
