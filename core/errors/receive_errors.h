// The errors of the receiving side and the peer transport, each with the message the window
// shows: adding a received vorle (ReceiveError), the peer transport (TransportError), a download
// round (DownloadError) and sending a report to the owner (ReportSendError). A variant that
// wraps another error is transparent: its message and cause are the wrapped error's own.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/blob/blob.h"
#include "core/errors/variant_error.h"
#include "core/io/io_error.h"
#include "core/locks/locks.h"
#include "core/manifest/manifest.h"
#include "core/manifest/record.h"
#include "core/report/report.h"
#include "core/secret/secret.h"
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

class TransportError
    : public VariantError<transport_error::Bind, transport_error::Unreachable,
                          transport_error::NoRecord, transport_error::UnknownVorle,
                          transport_error::Refused, transport_error::NotReady,
                          transport_error::Corrupt, transport_error::OwnerFailed,
                          transport_error::Interrupted, transport_error::Cancelled,
                          transport_error::Protocol, transport_error::Storage,
                          transport_error::Io> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  // The words of the I/O error of Io; none otherwise.
  std::optional<std::string> cause() const;
  // The variant and its fields by name.
  std::string debug() const;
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
// The room ledger refused the download's claim; its own words.
struct NoRoom { std::string text; };
}  // namespace download_error

class DownloadError
    : public VariantError<download_error::Cancelled, download_error::SeekingDirectPath,
                          download_error::RecordRejected, download_error::SizeMismatch,
                          download_error::RefusedToWrite, TransportError, ManifestError, BlobError,
                          store::StoreError, download_error::ReceivedByApp,
                          download_error::BeingForgotten, download_error::Io,
                          download_error::NoRoom> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  // The wrapped error's own cause for a transparent variant, the manifest record's error for
  // RecordRejected, the I/O error of Io; none for the others.
  std::optional<std::string> cause() const;
  std::string debug() const;
};

namespace receive_error {
// One of this device's own vorles, named as stored.
struct OwnVorle { std::string name; };
struct RetiredVorle {};
// Named as the window shows the received vorle.
struct AlreadyReceived { std::string name; };
struct ReceivedByApp { std::filesystem::path folder; };
struct Io { std::filesystem::path path; IoError source; };
}  // namespace receive_error

// Checks made before a vorle is added as a received vorle.
class ReceiveError
    : public VariantError<receive_error::OwnVorle, receive_error::RetiredVorle,
                          receive_error::AlreadyReceived, receive_error::ReceivedByApp,
                          store::StoreError, SecretStoreError, LockError, receive_error::Io> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  std::optional<std::string> cause() const;
  std::string debug() const;
};

namespace report_send_error {
// The send did not finish within the reporter's time limit.
struct TimedOut {};
}  // namespace report_send_error

class ReportSendError
    : public VariantError<store::StoreError, ReportError, TransportError,
                          report_send_error::TimedOut> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  std::optional<std::string> cause() const;
  std::string debug() const;
};

}  // namespace brennoak::core
