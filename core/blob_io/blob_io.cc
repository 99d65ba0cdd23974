#include "core/blob_io/blob_io.h"

#include <memory>
#include <utility>

namespace brennoak::core {

namespace {

// A core error carried by a blob-side one: its text shows, and crossing back unwraps it.
class CoreCause final : public blobs::ChainError {
 public:
  explicit CoreCause(IoError error) : error_(std::move(error)) {}
  const IoError& error() const { return error_; }
  std::string own_text() const override { return error_.message(); }
  std::string variant_name() const override { return "IoError"; }

 private:
  IoError error_;
};

// A blob-side error carried by a core one, the same way round.
class BlobCause final : public IoPayload {
 public:
  explicit BlobCause(blobs::IoError error) : error_(std::move(error)) {}
  const blobs::IoError& error() const { return error_; }
  std::string message() const override { return blobs::display_alternate(error_); }

 private:
  blobs::IoError error_;
};

}  // namespace

blobs::IoError to_blob_io(const IoError& error) {
  if (auto* blob = dynamic_cast<const BlobCause*>(error.payload())) return blob->error();
  if (error.os_error() != 0) return blobs::IoError::from_errno(error.os_error());
  if (error.payload()) {
    return blobs::IoError::carrying(error.kind(), std::make_shared<const CoreCause>(error));
  }
  return blobs::IoError::custom(error.kind(), error.message());
}

IoError from_blob_io(const blobs::IoError& error) {
  if (auto* core = dynamic_cast<const CoreCause*>(error.inner())) return core->error();
  if (error.os_error() != 0) return IoError::from_errno(error.os_error());
  if (error.inner()) {
    return IoError::carrying(error.kind(), std::make_shared<const BlobCause>(error));
  }
  return IoError::custom(error.kind(), error.message());
}

}  // namespace brennoak::core
