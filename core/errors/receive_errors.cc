/*
 * Puts the errors of transport, download, receiving and report sending into words. Each type holds
 * one alternative in value_, and its three methods visit it: message() gives the sentence for
 * people, cause() the text of an underlying error or nullopt, and debug() the alternative's name
 * with its fields. Wrapped errors are passed on to their own methods or to the helpers in
 * error_forms. TransportError is also wrapped by DownloadError and ReportSendError, so its wording
 * shows through both.
 */
#include "core/errors/receive_errors.h"

#include "core/errors/error_forms.h"

namespace brennoak::core {
using namespace error_forms;

// There is no catch-all handler, so a new alternative needs its own sentence here before the code
// compiles. The using directive stays inside the function because transport_error and
// download_error both have names such as Cancelled and Io, which could clash at file scope.
std::string TransportError::message() const {
  using namespace transport_error;
  // std::visit needs the same return type from every handler, which is why bare literals are
  // wrapped in std::string.
  return std::visit(
      Overload{
          [](const Bind& e) { return "could not start networking: " + e.text; },
          [](const Unreachable& e) { return "could not reach the owner of this vorle: " + e.text; },
          [](const NoRecord&) { return std::string("the owner has no manifest to offer for this vorle yet"); },
          [](const UnknownVorle&) { return std::string("the owner does not share this vorle (anymore)"); },
          [](const Refused&) { return std::string("the owner refused to send this data"); },
          [](const NotReady&) { return std::string("the owner is still preparing this data; asking again shortly"); },
          [](const Corrupt&) {
            return std::string("received data does not match its hash; the owner's copy is damaged");
          },
          [](const OwnerFailed&) {
            return std::string(
                "the owner could not read its own copy of the data (it may be damaged); ask the owner to "
                "share again");
          },
          [](const Interrupted& e) { return "the transfer was interrupted: " + e.text; },
          [](const Cancelled&) { return std::string("the transfer was cancelled"); },
          [](const Protocol& e) { return "the peer sent an invalid response: " + e.text; },
          [](const Storage& e) { return "local blob storage failed: " + e.text; },
          [](const Io& e) { return "I/O error: " + e.error.message(); },
      },
      value_);
}

// Only Io carries an error object. The text kept by Bind, Protocol and others is already part of
// message(), so they have no separate cause. For an Io error reading "disk full", message() gives
// "I/O error: disk full" and this gives "disk full".
std::optional<std::string> TransportError::cause() const {
  if (auto* io = std::get_if<transport_error::Io>(&value_)) return io->error.message();
  return std::nullopt;
}

// Alternatives without data print as their bare name, the others with their text in quotes. quote
// escapes only the double quote and the backslash, so a line break in the text passes through as
// it is.
std::string TransportError::debug() const {
  using namespace transport_error;
  return std::visit(
      Overload{
          [](const Bind& e) { return "Bind(" + quote(e.text) + ")"; },
          [](const Unreachable& e) { return "Unreachable(" + quote(e.text) + ")"; },
          [](const NoRecord&) { return std::string("NoRecord"); },
          [](const UnknownVorle&) { return std::string("UnknownVorle"); },
          [](const Refused&) { return std::string("Refused"); },
          [](const NotReady&) { return std::string("NotReady"); },
          [](const Corrupt&) { return std::string("Corrupt"); },
          [](const OwnerFailed&) { return std::string("OwnerFailed"); },
          [](const Interrupted& e) { return "Interrupted(" + quote(e.text) + ")"; },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const Protocol& e) { return "Protocol(" + quote(e.text) + ")"; },
          [](const Storage& e) { return "Storage(" + quote(e.text) + ")"; },
          [](const Io& e) { return "Io(" + quote(e.error.message()) + ")"; },
      },
      value_);
}

// Wrapped transport, manifest, blob and store errors give their own message with no prefix, so
// they read the same as when they stand alone. A rejected record does get a prefix that says what
// was rejected.
std::string DownloadError::message() const {
  using namespace download_error;
  return std::visit(
      Overload{
          [](const Cancelled&) {
            // Only this alternative tells the user how to resume. A cancellation that arrives
            // inside a TransportError keeps the shorter transport wording.
            return std::string("the download was cancelled; run the same command again to resume");
          },
          [](const SeekingDirectPath&) { return std::string("connecting again to look for a direct path"); },
          [](const RecordRejected& e) { return "the owner's manifest record was rejected: " + e.error.message(); },
          [](const SizeMismatch& e) {
            // For path "a.txt", expected 10 and got 7, this reads "a.txt: expected 10 bytes, got
            // 7".
            return e.path + ": expected " + std::to_string(e.expected) + " bytes, got " + std::to_string(e.got);
          },
          [](const RefusedToWrite& e) { return "refusing to write " + e.path + ": " + e.reason; },
          [](const TransportError& e) { return e.message(); },
          [](const ManifestError& e) { return e.message(); },
          [](const BlobError& e) { return e.message(); },
          [](const store::StoreError& e) { return e.message(); },
          [](const ReceivedByApp& e) {
            return "Brennoak (the app) receives this vorle, into " + e.folder.string() +
                   "; use the app, or forget the vorle there first";
          },
          [](const BeingForgotten&) {
            return std::string(
                "this vorle is being forgotten by Brennoak (the app); open the app to finish that, then try "
                "again");
          },
          [](const Io& e) { return io_message(e.path, e.source); },
          [](const NoRoom& e) { return e.text; },
      },
      value_);
}

// The generic handler at the end answers nullopt for the alternatives not named above it. A named
// handler wins over it for its own type. A new alternative that wraps an error therefore compiles
// without being added here and reports no cause, unlike in message() and debug(), which must name
// it.
std::optional<std::string> DownloadError::cause() const {
  using namespace download_error;
  // A wrapped error is asked for its cause, not its message, because message() already shows the
  // latter: a TransportError holding Refused gives nullopt. RecordRejected and Io hand out the
  // message of the error they hold. Handlers that return a string or nullopt spell out the
  // optional type so that all of them agree.
  return std::visit(
      Overload{
          [](const RecordRejected& e) -> std::optional<std::string> { return e.error.message(); },
          [](const TransportError& e) { return e.cause(); },
          [](const ManifestError& e) { return cause_of(e); },
          [](const BlobError& e) { return cause_of(e); },
          [](const store::StoreError& e) { return cause_of(e); },
          [](const Io& e) -> std::optional<std::string> { return e.source.message(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

// The tag in front of a wrapped error is a short name such as Transport or Store, with the inner
// form in brackets, so a transport error NoRecord prints as Transport(NoRecord). debug_of uses the
// error's own debug() if it has one and otherwise its quoted message.
std::string DownloadError::debug() const {
  using namespace download_error;
  return std::visit(
      Overload{
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const SeekingDirectPath&) { return std::string("SeekingDirectPath"); },
          [](const RecordRejected& e) { return "RecordRejected(" + debug_of(e.error) + ")"; },
          [](const SizeMismatch& e) {
            // Numbers stand bare and the path is quoted: SizeMismatch { path: "a.txt", expected:
            // 10, got: 7 }.
            return "SizeMismatch { path: " + quote(e.path) + ", expected: " + std::to_string(e.expected) +
                   ", got: " + std::to_string(e.got) + " }";
          },
          [](const RefusedToWrite& e) {
            return "RefusedToWrite { path: " + quote(e.path) + ", reason: " + quote(e.reason) + " }";
          },
          [](const TransportError& e) { return "Transport(" + e.debug() + ")"; },
          [](const ManifestError& e) { return "Manifest(" + debug_of(e) + ")"; },
          [](const BlobError& e) { return "Blob(" + debug_of(e) + ")"; },
          [](const store::StoreError& e) { return "Store(" + debug_of(e) + ")"; },
          [](const ReceivedByApp& e) { return "ReceivedByApp { folder: " + quote_path(e.folder) + " }"; },
          [](const BeingForgotten&) { return std::string("BeingForgotten"); },
          [](const Io& e) { return io_debug(e.path, e.source); },
          [](const NoRoom& e) { return "NoRoom { text: " + quote(e.text) + " }"; },
      },
      value_);
}

// The refusals have their own sentences here; store, secret store and lock errors speak for
// themselves, and Io adds the path to the source's message.
std::string ReceiveError::message() const {
  using namespace receive_error;
  return std::visit(
      Overload{
          [](const OwnVorle& e) {
            // The name goes between typographic quotes just as it is stored; only debug() escapes
            // it.
            return "this is one of your own vorles (“" + e.name + "”)";
          },
          [](const RetiredVorle&) {
            return std::string(
                "this was one of your own vorles, before you changed its sharing link");
          },
          [](const AlreadyReceived& e) {
            return "you already receive this vorle (“" + e.name + "”)";
          },
          [](const ReceivedByApp& e) {
            // The same sentence stands in DownloadError::message() for a separate type, so a
            // change of wording has to be made in both.
            return "Brennoak (the app) receives this vorle, into " + e.folder.string() +
                   "; use the app, or forget the vorle there first";
          },
          [](const store::StoreError& e) { return e.message(); },
          [](const SecretStoreError& e) { return e.message(); },
          [](const LockError& e) { return e.message(); },
          [](const Io& e) { return io_message(e.path, e.source); },
      },
      value_);
}

// The refusals, such as OwnVorle and AlreadyReceived, are decisions with no error beneath them and
// end in the generic handler as nullopt. As in DownloadError::cause(), a new wrapping alternative
// must be added by hand to report its cause.
std::optional<std::string> ReceiveError::cause() const {
  using namespace receive_error;
  // The type of the wrapped error selects the cause_of overload. A store error with a source gives
  // that source's message, and one without gives nullopt.
  return std::visit(
      Overload{
          [](const store::StoreError& e) { return cause_of(e); },
          [](const SecretStoreError& e) { return cause_of(e); },
          [](const LockError& e) { return cause_of(e); },
          [](const Io& e) -> std::optional<std::string> { return e.source.message(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

// Wrapped errors are tagged Store, Secret and Lock, not with their type names. There is no generic
// handler, so a new alternative must get its form here.
std::string ReceiveError::debug() const {
  using namespace receive_error;
  return std::visit(
      Overload{
          [](const OwnVorle& e) { return "OwnVorle { name: " + quote(e.name) + " }"; },
          [](const RetiredVorle&) { return std::string("RetiredVorle"); },
          [](const AlreadyReceived& e) { return "AlreadyReceived { name: " + quote(e.name) + " }"; },
          [](const ReceivedByApp& e) { return "ReceivedByApp { folder: " + quote_path(e.folder) + " }"; },
          [](const store::StoreError& e) { return "Store(" + debug_of(e) + ")"; },
          [](const SecretStoreError& e) { return "Secret(" + debug_of(e) + ")"; },
          [](const LockError& e) { return "Lock(" + debug_of(e) + ")"; },
          [](const Io& e) { return io_debug(e.path, e.source); },
      },
      value_);
}

// Only the timeout has words of its own. The generic handler calls message() on whatever else is
// held, so each other alternative must offer that method or this does not compile.
std::string ReportSendError::message() const {
  return std::visit(
      Overload{
          [](const report_send_error::TimedOut&) {
            return std::string("the owner did not take the report in time");
          },
          [](const auto& wrapped) { return wrapped.message(); },
      },
      value_);
}

// Each alternative is named, so a new one forces a choice here. cause_of gives nullopt for every
// ReportError, which leaves store and transport errors as the only ones that can yield a cause.
std::optional<std::string> ReportSendError::cause() const {
  return std::visit(
      Overload{
          [](const store::StoreError& e) { return cause_of(e); },
          [](const ReportError& e) { return cause_of(e); },
          [](const TransportError& e) { return e.cause(); },
          [](const report_send_error::TimedOut&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

// The forms nest: an I/O error "disk full" inside a transport error prints as Transport(Io("disk
// full")).
std::string ReportSendError::debug() const {
  return std::visit(
      Overload{
          [](const store::StoreError& e) { return "Store(" + debug_of(e) + ")"; },
          [](const ReportError& e) { return "Report(" + debug_of(e) + ")"; },
          [](const TransportError& e) { return "Transport(" + e.debug() + ")"; },
          [](const report_send_error::TimedOut&) { return std::string("TimedOut"); },
      },
      value_);
}

}  // namespace brennoak::core
