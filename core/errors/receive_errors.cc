#include "core/errors/receive_errors.h"

namespace brennoak::core {
namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string TransportError::message() const {
  using namespace transport_error;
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

const IoError* TransportError::cause() const {
  if (auto* io = std::get_if<transport_error::Io>(&value_)) return &io->error;
  return nullptr;
}

std::string DownloadError::message() const {
  using namespace download_error;
  return std::visit(
      Overload{
          [](const Cancelled&) {
            return std::string("the download was cancelled; run the same command again to resume");
          },
          [](const SeekingDirectPath&) { return std::string("connecting again to look for a direct path"); },
          [](const RecordRejected& e) { return "the owner's manifest record was rejected: " + e.error.message(); },
          [](const SizeMismatch& e) {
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
          [](const Io& e) { return "I/O error on " + e.path.string() + ": " + e.source.message(); },
      },
      value_);
}

}  // namespace brennoak::core
