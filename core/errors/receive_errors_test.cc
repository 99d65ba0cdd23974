/*
 * Pins the texts of the receiving side's error types by running tables of an error and the texts
 * expected from it. Each test opens the namespace of the variants it covers, so that a bare name
 * such as Io means that type's own variant, and hands its table to one shared checker. The checker
 * compares the message, the cause and, where the row gives one, the debugging form. Texts for
 * errno values, such as "Input/output error" for EIO, come from the platform's C library, so the
 * rows hold where that library uses the same words.
 */
#include "core/errors/receive_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace brennoak::core {
namespace {

// One row's expected texts. A cause written as {} is an empty optional and means the error must
// report no cause; an empty debug string means the debugging form is not compared in that row.
struct Case {
  std::string message;
  std::optional<std::string> cause;
  std::string debug;
};

// E is named by the caller because it cannot be deduced from a braced list; each row's first
// element then converts to E through the implicit constructor of VariantError. EXPECT checks do
// not stop the test, so one wrong row does not hide the next.
template <class E>
void expect_cases(const std::vector<std::pair<E, Case>>& cases) {
  // The expected message is printed with a failing cause or debug check, since it is what tells
  // the rows apart.
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(error.message(), want.message);
    EXPECT_EQ(error.cause(), want.cause) << want.message;
    if (!want.debug.empty()) {
      EXPECT_EQ(error.debug(), want.debug) << want.message;
    }
  }
}

// Fills the two numbers that the message of this kind prints: with (3, 5) the row expects
// "manifest record 3 is older than 5, the one in the ticket".
ManifestRecordError older_than_ticket(std::uint64_t seq, std::uint64_t ticket) {
  ManifestRecordError e{ManifestRecordError::Kind::OlderThanTicket};
  e.seq = seq;
  e.other_seq = ticket;
  return e;
}

// A store error with a known underlying text. Rows take the expected message from the same helper,
// so they test that the wrapper passes it on unchanged, while the cause is pinned to the literal
// words.
store::StoreError sqlite_busy() { return store::StoreError::Sqlite{{5, "database is locked"}}; }

TEST(TransportError, MessagesCausesAndDebugForms) {
  using namespace transport_error;
  // One text field shows in the debugging form as Bind("address in use"), and a variant without
  // fields as its bare name. Io is the one row here that expects a cause.
  expect_cases<TransportError>({
      {Bind{"address in use"}, {"could not start networking: address in use", {}, "Bind(\"address in use\")"}},
      {Unreachable{"timed out"}, {"could not reach the owner of this vorle: timed out", {}, ""}},
      {NoRecord{}, {"the owner has no manifest to offer for this vorle yet", {}, "NoRecord"}},
      {UnknownVorle{}, {"the owner does not share this vorle (anymore)", {}, ""}},
      {Refused{}, {"the owner refused to send this data", {}, ""}},
      {NotReady{}, {"the owner is still preparing this data; asking again shortly", {}, ""}},
      {Corrupt{}, {"received data does not match its hash; the owner's copy is damaged", {}, ""}},
      {OwnerFailed{},
       {"the owner could not read its own copy of the data (it may be damaged); ask the owner to "
        "share again",
        {},
        ""}},
      {Interrupted{"reset"}, {"the transfer was interrupted: reset", {}, ""}},
      {Cancelled{}, {"the transfer was cancelled", {}, ""}},
      {Protocol{"unexpected record response"},
       {"the peer sent an invalid response: unexpected record response", {}, ""}},
      {Storage{"disk full"}, {"local blob storage failed: disk full", {}, "Storage(\"disk full\")"}},
      {Io{IoError::from_errno(EIO)},
       {"I/O error: Input/output error", "Input/output error", "Io(\"Input/output error\")"}},
  });
}

TEST(DownloadError, MessagesCausesAndDebugForms) {
  using namespace download_error;
  // Variants with several fields use the named form, as SizeMismatch does for 11 and 10 bytes. A
  // wrapped error puts its own form in brackets after a short name, giving Transport(NotReady).
  expect_cases<DownloadError>({
      {Cancelled{}, {"the download was cancelled; run the same command again to resume", {}, "Cancelled"}},
      {SeekingDirectPath{}, {"connecting again to look for a direct path", {}, ""}},
      {RecordRejected{older_than_ticket(3, 5)},
       {"the owner's manifest record was rejected: manifest record 3 is older than 5, the one in the "
        "ticket",
        "manifest record 3 is older than 5, the one in the ticket",
        ""}},
      {SizeMismatch{"a/b", 11, 10},
       {"a/b: expected 11 bytes, got 10", {}, "SizeMismatch { path: \"a/b\", expected: 11, got: 10 }"}},
      {RefusedToWrite{"a/b", "it would pass through a symbolic link"},
       {"refusing to write a/b: it would pass through a symbolic link", {}, ""}},
      // Wrapped errors show exactly their own message and cause, with nothing added.
      {TransportError(transport_error::NotReady{}),
       {"the owner is still preparing this data; asking again shortly", {}, "Transport(NotReady)"}},
      {TransportError(transport_error::Io{IoError::from_errno(EIO)}),
       {"I/O error: Input/output error", "Input/output error", ""}},
      {ManifestError::invalid_path("a//b"), {"invalid path in manifest: a//b", {}, ""}},
      {BlobError(blob_error::Truncated{}), {"blob is truncated", {}, "Blob(Truncated)"}},
      {sqlite_busy(), {sqlite_busy().message(), "database is locked", ""}},
      {ReceivedByApp{"/home/u/Photos"},
       {"Brennoak (the app) receives this vorle, into /home/u/Photos; use the app, or forget the "
        "vorle there first",
        {},
        ""}},
      {BeingForgotten{},
       {"this vorle is being forgotten by Brennoak (the app); open the app to finish that, then try "
        "again",
        {},
        ""}},
      {Io{"/x/y", IoError::from_errno(ENOENT)},
       {"I/O error on /x/y: No such file or directory", "No such file or directory",
        "Io { path: \"/x/y\", source: \"No such file or directory\" }"}},
  });
}

TEST(ReceiveError, MessagesCausesAndDebugForms) {
  using namespace receive_error;
  // Both errors are built before the table because their rows need them twice: as the value to
  // wrap, which the constructor takes as a copy, and as the source of the expected message and
  // debugging form.
  LockError lock = LockError::SetupInUse{};
  SecretStoreError secret = SecretStoreError::io("/k", std::make_error_code(std::errc::permission_denied));
  expect_cases<ReceiveError>({
      {OwnVorle{"Photos"},
       {"this is one of your own vorles (“Photos”)", {}, "OwnVorle { name: \"Photos\" }"}},
      {RetiredVorle{},
       {"this was one of your own vorles, before you changed its sharing link", {}, "RetiredVorle"}},
      {AlreadyReceived{"Vorle 0123abcd"}, {"you already receive this vorle (“Vorle 0123abcd”)", {}, ""}},
      {ReceivedByApp{"/home/u/In"},
       {"Brennoak (the app) receives this vorle, into /home/u/In; use the app, or forget the vorle "
        "there first",
        {},
        ""}},
      {sqlite_busy(), {sqlite_busy().message(), "database is locked", ""}},
      {secret, {secret.message(), "Permission denied", "Secret(" + secret.debug() + ")"}},
      {lock, {lock.message(), {}, "Lock(SetupInUse)"}},
      {Io{"/r", IoError::from_errno(EACCES)}, {"I/O error on /r: Permission denied", "Permission denied", ""}},
  });
}

TEST(ReportSendError, MessagesCausesAndDebugForms) {
  // Its row compares the wrapper with the report error's own message, so the wording of
  // ReportError can change without touching this test.
  ReportError malformed{ReportError::Kind::Malformed};
  expect_cases<ReportSendError>({
      {sqlite_busy(), {sqlite_busy().message(), "database is locked", ""}},
      {malformed, {malformed.message(), {}, ""}},
      {TransportError(transport_error::Unreachable{"timed out"}),
       {"could not reach the owner of this vorle: timed out", {}, "Transport(Unreachable(\"timed out\"))"}},
      {report_send_error::TimedOut{}, {"the owner did not take the report in time", {}, "TimedOut"}},
  });
}

}  // namespace
}  // namespace brennoak::core
