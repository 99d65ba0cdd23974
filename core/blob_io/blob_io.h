// The one crossing between the blob side's I/O error and the core's: the kind and the
// system's error number cross as they are, a text of our own crosses as text, and an error one
// side carries travels inside the other's, so that crossing back gives the very error that
// crossed. Plain functions; any thread.
#pragma once

#include "blobs/util/io_error.h"
#include "core/io/io_error.h"

namespace brennoak::core {

blobs::IoError to_blob_io(const IoError& error);
IoError from_blob_io(const blobs::IoError& error);

}  // namespace brennoak::core
