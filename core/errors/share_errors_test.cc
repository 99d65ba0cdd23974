/*
 * Pins the texts of the owner side's errors, with one table per variant type and direct checks for
 * the two types that are only logged. A row pairs an error with its expected message, cause and
 * optional debugging form, and a shared checker compares them. The rows with wrapped errors matter
 * most: they show that message and cause come through unchanged however deep the wrapping, while
 * the debugging form names each layer. Expected errno texts are those of the platform's C library.
 */
#include "core/errors/share_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace brennoak::core {
namespace {

// A cause given as {} is an expectation too: the error must report none, which is how rows catch a
// wrapper that invents a cause.
struct ShareCase {
  std::string message;
  std::optional<std::string> cause;
  std::string debug;  // checked when not empty
};

// The caller names E, and each row's first element converts to it implicitly, so the tables also
// test that those conversions compile. Failures do not end the loop, and the message printed with
// them identifies the row.
template <class E>
void expect_share_cases(const std::vector<std::pair<E, ShareCase>>& cases) {
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(error.message(), want.message);
    EXPECT_EQ(error.cause(), want.cause) << want.message;
    if (!want.debug.empty()) {
      EXPECT_EQ(error.debug(), want.debug) << want.message;
    }
  }
}

// Its cause is the text "database is locked". The rows take the expected message from a second
// call, so the wording of StoreError is not fixed here.
store::StoreError share_sqlite_busy() { return store::StoreError::Sqlite{{5, "database is locked"}}; }

TEST(ShareError, MessagesCausesAndDebugForms) {
  using namespace share_error;
  // Two space errors that differ in what lies beneath: the lack of room has no cause, while the
  // I/O error reports the words for EIO. The row for the first also shows that the debugging form
  // of a SpaceError is its quoted message.
  space::SpaceError no_room{space::SpaceError::DoesNotFit{10, 3}};
  space::SpaceError space_io{space::SpaceError::Io{"/mnt", IoError::from_errno(EIO)}};
  // SourceGone appears twice because its optional name changes both texts. ManifestError and
  // BlobError appear twice as well, once without a cause and once around an I/O error whose words
  // must come through.
  expect_share_cases<ShareError>({
      {NotOwned{}, {"this device does not own that vorle", {}, "NotOwned"}},
      {SeqExhausted{}, {"the vorle has signed so many versions that no seq is left", {}, "SeqExhausted"}},
      {CacheMismatch{"/v/a.txt"},
       {"the cache returned a different hash than expected for /v/a.txt", {},
        "CacheMismatch { path: \"/v/a.txt\" }"}},
      {DriveMissing{"/media/u/USB"},
       {"the vorle is not plugged in: /media/u/USB is not its drive (ejected?)", {}, ""}},
      {no_room, {no_room.message(), {}, "Space(\"" + no_room.message() + "\")"}},
      {space_io, {space_io.message(), "Input/output error", ""}},
      {SourceGone{},
       {"the vorle's folder is not there (unplugged, moved or renamed?); readers wait until it is back",
        {},
        "SourceGone { name: None }"}},
      {SourceGone{"Photos"},
       {"“Photos” is not there (unplugged, moved or renamed?); readers wait until it is back", {},
        "SourceGone { name: Some(\"Photos\") }"}},
      {KeeperRunning{}, {"the vorle's files already have a keeper", {}, "KeeperRunning"}},
      {LayoutChanged{}, {"the vorle's folders changed while they were read; reading again", {}, ""}},
      {ManifestError::invalid_path("a//b"),
       {"invalid path in manifest: a//b", {}, "Manifest(InvalidPath(\"a//b\"))"}},
      {ManifestError::io_error("/v/x", std::make_error_code(std::errc::io_error)),
       {"I/O error at /v/x: Input/output error", "Input/output error", ""}},
      {BlobError(blob_error::Truncated{}), {"blob is truncated", {}, "Cipher(Truncated)"}},
      {BlobError(blob_error::Io{IoError::from_errno(EIO)}),
       {"I/O error: Input/output error", "Input/output error", ""}},
      {share_sqlite_busy(), {share_sqlite_busy().message(), "database is locked", ""}},
      {TransportError(transport_error::Refused{}),
       {"the owner refused to send this data", {}, "Transport(Refused)"}},
      {Io{"/v", IoError::from_errno(ENOENT)},
       {"I/O error on /v: No such file or directory", "No such file or directory",
        "Io { path: \"/v\", source: \"No such file or directory\" }"}},
  });
}

TEST(DriveCopyError, MessagesCausesAndDebugForms) {
  using namespace drive_copy_error;
  // The last row hands over a bare BlobError, which is no direct alternative of DriveCopyError. It
  // fits only by way of ShareError, and the expected Share(Cipher(...)) proves that this route was
  // taken.
  expect_share_cases<DriveCopyError>({
      // The bytes that do not fit first, then the bytes left.
      {DoesNotFit{10, 3},
       {"does not fit: 10 bytes, and 3 are left on the vorle", {}, "DoesNotFit { needed: 10, left: 3 }"}},
      {NotCopyable{"/home/u/link", "only files and folders can go on a vorle"},
       {"/home/u/link cannot be copied: only files and folders can go on a vorle", {},
        "NotCopyable { path: \"/home/u/link\", reason: \"only files and folders can go on a vorle\" }"}},
      {NotOnVorle{"a.txt"}, {"a.txt is not on the vorle", {}, "NotOnVorle { name: \"a.txt\" }"}},
      {Io{"/d", IoError::from_errno(ENOSPC)},
       {"I/O error on /d: No space left on device", "No space left on device", ""}},
      {ShareError(share_error::KeeperRunning{}),
       {"the vorle's files already have a keeper", {}, "Share(KeeperRunning)"}},
      // What a ShareError wraps converts through Share.
      {BlobError(blob_error::Io{IoError::from_errno(EIO)}),
       {"I/O error: Input/output error", "Input/output error", "Share(Cipher(Io(Input/output error)))"}},
  });
}

TEST(VorleLifeError, MessagesCausesAndDebugForms) {
  using namespace vorle_life_error;
  // Named values, because their rows both wrap them and ask them for the expected message and
  // debugging form.
  LockError in_use = LockError::VorleInUse{"Photos"};
  SecretStoreError denied = SecretStoreError::user_denied("Secret Service");
  // A BlobError is given once inside an explicit ShareError and once bare. Both rows expect
  // Share(Cipher(Truncated)), so the implicit conversion must build the same layers as the
  // explicit one.
  expect_share_cases<VorleLifeError>({
      {NotFound{}, {"the vorle is not on this device", {}, "NotFound"}},
      {Drive{"/ cannot be a vorle's folder; nothing was deleted"},
       {"/ cannot be a vorle's folder; nothing was deleted; the vorle stays as it is and is finished at "
        "the next start",
        {},
        "Drive(\"/ cannot be a vorle's folder; nothing was deleted\")"}},
      {share_sqlite_busy(), {share_sqlite_busy().message(), "database is locked", ""}},
      {denied, {denied.message(), {}, "Secret(" + denied.debug() + ")"}},
      // Share wrapping Cipher wrapping Truncated: the blob error's words, and no cause.
      {ShareError(BlobError(blob_error::Truncated{})),
       {"blob is truncated", {}, "Share(Cipher(Truncated))"}},
      {BlobError(blob_error::Truncated{}), {"blob is truncated", {}, "Share(Cipher(Truncated))"}},
      {in_use, {in_use.message(), {}, "Lock(" + in_use.debug() + ")"}},
      {Io{"/v", IoError::from_errno(EBUSY)},
       {"I/O error on /v: Device or resource busy", "Device or resource busy", ""}},
  });
}

TEST(LoggedErrors, WatcherAndTrayServiceTexts) {
  // The parentheres around WatchFailure{...} are needed: the preprocessor does not treat braces as
  // grouping and would split the macro's arguments at the comma inside them.
  EXPECT_EQ((WatchFailure{"/home/u/Photos", "too many open files"}).message(),
            "cannot watch /home/u/Photos for changes: too many open files");
  using namespace tray_service_error;
  // These are compared directly because the shared checker calls cause(), which TrayServiceError
  // does not have.
  EXPECT_EQ(TrayServiceError(Connection{"no bus"}).message(), "D-Bus connection error: no bus");
  EXPECT_EQ(TrayServiceError(Watcher{"name unknown"}).message(),
            "failed to register to the StatusNotifierWatcher: name unknown");
  EXPECT_EQ(TrayServiceError(NoHost{}).message(), "no StatusNotifierHost exists");
  EXPECT_EQ(TrayServiceError(NoHost{}).debug(), "NoHost");
}

}  // namespace
}  // namespace brennoak::core
