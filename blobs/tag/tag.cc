/*
 * Builds tags from raw bytes and renders them as text, the debug form wrapping the shown one.
 */
#include "blobs/tag/tag.h"

#include "platform/encoding/compact.h"
#include "platform/encoding/hex.h"

namespace brennoak::blobs {

Tag::Tag(std::string_view bytes) {
  // Empty input leaves the pointer null, which view() reads as the empty name, so Tag("") equals
  // Tag().
  if (!bytes.empty()) bytes_ = std::make_shared<const std::string>(bytes);
}

Tag Tag::from_bytes(std::span<const std::uint8_t> bytes) {
  return Tag(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Tag::to_string() const {
  if (encoding::is_utf8(bytes())) return "\"" + std::string(view()) + "\"";
  return encoding::to_hex(bytes());
}

std::string Tag::debug() const { return "Tag(" + to_string() + ")"; }

}  // namespace brennoak::blobs
