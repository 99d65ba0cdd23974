// The errors of the owner's side, each with the message the window shows and the log records:
// sharing a vorle (ShareError), copying onto a vorle's folder (DriveCopyError) and making,
// relinking and removing a vorle (VorleLifeError). A variant that wraps another error is
// transparent: its message and cause are the wrapped error's own. Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/blob/blob.h"
#include "core/errors/receive_errors.h"
#include "core/errors/variant_error.h"
#include "core/io/io_error.h"
#include "core/locks/locks.h"
#include "core/manifest/manifest.h"
#include "core/secret/secret.h"
#include "core/space/space.h"
#include "core/store/sqlite/store_error.h"

namespace brennoak::core {

namespace share_error {
struct NotOwned {};
struct SeqExhausted {};
struct CacheMismatch { std::filesystem::path path; };
struct DriveMissing { std::filesystem::path path; };
// No name: the vorle's own folder; else the linked entry of that name.
struct SourceGone { std::optional<std::string> name; };
struct KeeperRunning {};
struct LayoutChanged {};
struct Io { std::filesystem::path path; IoError source; };
}  // namespace share_error

class ShareError
    : public VariantError<share_error::NotOwned, share_error::SeqExhausted,
                          share_error::CacheMismatch, share_error::DriveMissing, space::SpaceError,
                          share_error::SourceGone, share_error::KeeperRunning,
                          share_error::LayoutChanged, ManifestError, BlobError, store::StoreError,
                          TransportError, share_error::Io> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  // The words of the underlying cause: the I/O error of Io, the wrapped error's own cause for a
  // wrapped error; none for the others.
  std::optional<std::string> cause() const;
  // The variant and its fields by name.
  std::string debug() const;
};

namespace drive_copy_error {
struct DoesNotFit { std::uint64_t needed = 0; std::uint64_t left = 0; };
struct NotCopyable { std::filesystem::path path; std::string reason; };
struct NotOnVorle { std::string name; };
struct Io { std::filesystem::path path; IoError source; };
}  // namespace drive_copy_error

class DriveCopyError
    : public VariantError<drive_copy_error::DoesNotFit, drive_copy_error::NotCopyable,
                          drive_copy_error::NotOnVorle, drive_copy_error::Io, ShareError> {
 public:
  // Every error a ShareError wraps reaches a DriveCopyError through Share.
  using VariantError::VariantError;
  std::string message() const;
  std::optional<std::string> cause() const;
  std::string debug() const;
};

namespace vorle_life_error {
struct NotFound {};
// A failure of the drive layer; the vorle stays marked for removal.
struct Drive { std::string message; };
struct Io { std::filesystem::path path; IoError source; };
}  // namespace vorle_life_error

class VorleLifeError
    : public VariantError<vorle_life_error::NotFound, vorle_life_error::Drive, store::StoreError,
                          SecretStoreError, ShareError, LockError, vorle_life_error::Io> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  std::optional<std::string> cause() const;
  std::string debug() const;
};

// One folder that the folder watcher could not watch; only ever written into log records.
struct WatchFailure {
  std::string folder;  // as shown to people
  std::string error;   // the watching facility's own message
  // "cannot watch {folder} for changes: {error}"
  std::string message() const;
};

// Why the tray service could not start; only ever written into log records.
namespace tray_service_error {
struct Connection { std::string error; };
struct Watcher { std::string error; };
struct NoHost {};
}  // namespace tray_service_error

class TrayServiceError
    : public VariantError<tray_service_error::Connection, tray_service_error::Watcher,
                          tray_service_error::NoHost> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  std::string debug() const;
};

}  // namespace brennoak::core
