/*
 * Turns the owner side's error values into text: a message for people, the words of an underlying
 * cause, and a debugging form for records. Each variant type does this by visiting its stored
 * value with a set of lambdas, one per alternative or one shared by several. Errors that wrap
 * others hand the question on, so a blob error inside a ShareError inside a VorleLifeError still
 * answers with its own words. A visit needs the same return type from every lambda, which is why
 * literals are wrapped in std::string and some lambdas name Cause as their result.
 */
#include "core/errors/share_errors.h"

#include "core/errors/error_forms.h"

namespace brennoak::core {
using namespace error_forms;

namespace {
using Cause = std::optional<std::string>;
}  // namespace

// The last lambda takes the alternatives not named above it, which are the wrapped errors, and
// passes on their own message. An exact lambda wins over this generic one. A new alternative that
// has no message() does not compile until it gets a lambda here.
std::string ShareError::message() const {
  using namespace share_error;
  return std::visit(
      Overload{
          [](const NotOwned&) { return std::string("this device does not own that vorle"); },
          [](const SeqExhausted&) {
            return std::string("the vorle has signed so many versions that no seq is left");
          },
          [](const CacheMismatch& e) {
            return "the cache returned a different hash than expected for " + e.path.string();
          },
          [](const DriveMissing& e) {
            return "the vorle is not plugged in: " + e.path.string() + " is not its drive (ejected?)";
          },
          [](const SourceGone& e) {
            // With the name "Photos" the text starts “Photos” is not there; without a name it
            // starts with the vorle's folder, as the root itself is what is gone.
            std::string what = e.name ? "“" + *e.name + "”" : std::string("the vorle's folder");
            return what + " is not there (unplugged, moved or renamed?); readers wait until it is back";
          },
          [](const KeeperRunning&) { return std::string("the vorle's files already have a keeper"); },
          [](const LayoutChanged&) {
            return std::string("the vorle's folders changed while they were read; reading again");
          },
          [](const Io& e) { return io_message(e.path, e.source); },
          [](const auto& wrapped) { return wrapped.message(); },
      },
      value_);
}

// The generic lambda answers none for whatever is not listed. A newly added alternative that wraps
// another error therefore compiles without a line here but loses its cause, so it must be added by
// hand.
std::optional<std::string> ShareError::cause() const {
  using namespace share_error;
  return std::visit(
      Overload{
          [](const space::SpaceError& e) { return cause_of(e); },
          [](const ManifestError& e) { return cause_of(e); },
          [](const BlobError& e) { return cause_of(e); },
          [](const store::StoreError& e) { return cause_of(e); },
          [](const TransportError& e) { return e.cause(); },
          [](const Io& e) -> Cause { return e.source.message(); },
          [](const auto&) -> Cause { return std::nullopt; },
      },
      value_);
}

// There is no generic lambda here, so a new alternative fails to compile until its form is
// written. Strings and paths go through the quoting helpers. A BlobError shows as Cipher(...),
// while DownloadError shows the same type as Blob(...); the tests pin both names.
std::string ShareError::debug() const {
  using namespace share_error;
  return std::visit(
      Overload{
          [](const NotOwned&) { return std::string("NotOwned"); },
          [](const SeqExhausted&) { return std::string("SeqExhausted"); },
          [](const CacheMismatch& e) { return "CacheMismatch { path: " + quote_path(e.path) + " }"; },
          [](const DriveMissing& e) { return "DriveMissing { path: " + quote_path(e.path) + " }"; },
          [](const space::SpaceError& e) { return "Space(" + debug_of(e) + ")"; },
          [](const SourceGone& e) {
            // Gives SourceGone { name: Some("Photos") } for a linked entry and SourceGone { name:
            // None } for the vorle's own folder.
            return "SourceGone { name: " + (e.name ? "Some(" + quote(*e.name) + ")" : std::string("None")) +
                   " }";
          },
          [](const KeeperRunning&) { return std::string("KeeperRunning"); },
          [](const LayoutChanged&) { return std::string("LayoutChanged"); },
          [](const ManifestError& e) { return "Manifest(" + debug_of(e) + ")"; },
          [](const BlobError& e) { return "Cipher(" + debug_of(e) + ")"; },
          [](const store::StoreError& e) { return "Store(" + debug_of(e) + ")"; },
          [](const TransportError& e) { return "Transport(" + e.debug() + ")"; },
          [](const Io& e) { return io_debug(e.path, e.source); },
      },
      value_);
}

// Each alternative has its own lambda, the wrapped ShareError included. DoesNotFit{10, 3} reads
// "does not fit: 10 bytes, and 3 are left on the vorle", so the order of the two fields matters.
std::string DriveCopyError::message() const {
  using namespace drive_copy_error;
  return std::visit(
      Overload{
          [](const DoesNotFit& e) {
            return "does not fit: " + std::to_string(e.needed) + " bytes, and " + std::to_string(e.left) +
                   " are left on the vorle";
          },
          [](const NotCopyable& e) { return e.path.string() + " cannot be copied: " + e.reason; },
          [](const NotOnVorle& e) { return e.name + " is not on the vorle"; },
          [](const Io& e) { return io_message(e.path, e.source); },
          [](const ShareError& e) { return e.message(); },
      },
      value_);
}

// A wrapped ShareError may itself wrap another error, and the question goes down the chain: a blob
// I/O error inside it answers "Input/output error".
std::optional<std::string> DriveCopyError::cause() const {
  using namespace drive_copy_error;
  return std::visit(
      Overload{
          [](const Io& e) -> Cause { return e.source.message(); },
          [](const ShareError& e) { return e.cause(); },
          [](const auto&) -> Cause { return std::nullopt; },
      },
      value_);
}

std::string DriveCopyError::debug() const {
  using namespace drive_copy_error;
  return std::visit(
      Overload{
          [](const DoesNotFit& e) {
            return "DoesNotFit { needed: " + std::to_string(e.needed) + ", left: " + std::to_string(e.left) +
                   " }";
          },
          [](const NotCopyable& e) {
            return "NotCopyable { path: " + quote_path(e.path) + ", reason: " + quote(e.reason) + " }";
          },
          [](const NotOnVorle& e) { return "NotOnVorle { name: " + quote(e.name) + " }"; },
          [](const Io& e) { return io_debug(e.path, e.source); },
          [](const ShareError& e) { return "Share(" + e.debug() + ")"; },
      },
      value_);
}

std::string VorleLifeError::message() const {
  using namespace vorle_life_error;
  return std::visit(
      Overload{
          [](const NotFound&) { return std::string("the vorle is not on this device"); },
          [](const Drive& e) {
            // The drive layer's text becomes the first half of a longer sentence, so it should
            // come without a closing full stop.
            return e.message + "; the vorle stays as it is and is finished at the next start";
          },
          [](const Io& e) { return io_message(e.path, e.source); },
          [](const auto& wrapped) { return wrapped.message(); },
      },
      value_);
}

// Drive falls to the generic lambda along with NotFound: it holds only a text, which the message
// already shows in full, and no separate error to ask.
std::optional<std::string> VorleLifeError::cause() const {
  using namespace vorle_life_error;
  return std::visit(
      Overload{
          [](const store::StoreError& e) { return cause_of(e); },
          [](const SecretStoreError& e) { return cause_of(e); },
          [](const ShareError& e) { return e.cause(); },
          [](const LockError& e) { return cause_of(e); },
          [](const Io& e) -> Cause { return e.source.message(); },
          [](const auto&) -> Cause { return std::nullopt; },
      },
      value_);
}

// The brackets nest with the wrapping, so a truncated blob reported through a ShareError reads
// Share(Cipher(Truncated)). The debugging form thus shows the path that message() leaves out.
std::string VorleLifeError::debug() const {
  using namespace vorle_life_error;
  return std::visit(
      Overload{
          [](const NotFound&) { return std::string("NotFound"); },
          [](const Drive& e) { return "Drive(" + quote(e.message) + ")"; },
          [](const store::StoreError& e) { return "Store(" + debug_of(e) + ")"; },
          [](const SecretStoreError& e) { return "Secret(" + debug_of(e) + ")"; },
          [](const ShareError& e) { return "Share(" + e.debug() + ")"; },
          [](const LockError& e) { return "Lock(" + debug_of(e) + ")"; },
          [](const Io& e) { return io_debug(e.path, e.source); },
      },
      value_);
}

std::string WatchFailure::message() const {
  return "cannot watch " + folder + " for changes: " + error;
}

// This type has no cause(), so the text of the underlying error is joined to the message itself; a
// log record that leaves out the message loses the reason.
std::string TrayServiceError::message() const {
  using namespace tray_service_error;
  return std::visit(
      Overload{
          [](const Connection& e) { return "D-Bus connection error: " + e.error; },
          [](const Watcher& e) { return "failed to register to the StatusNotifierWatcher: " + e.error; },
          [](const NoHost&) { return std::string("no StatusNotifierHost exists"); },
      },
      value_);
}

// Unlike the message, this form quotes the error text, which marks where it begins and ends.
std::string TrayServiceError::debug() const {
  using namespace tray_service_error;
  return std::visit(
      Overload{
          [](const Connection& e) { return "Connection(" + quote(e.error) + ")"; },
          [](const Watcher& e) { return "Watcher(" + quote(e.error) + ")"; },
          [](const NoHost&) { return std::string("NoHost"); },
      },
      value_);
}

}  // namespace brennoak::core
