// Tag names: the persistent names that keep blobs alive in a store's tag table, and one row of a
// tag listing. A Tag is an immutable byte string shared without copying; tags compare bytewise
// (as unsigned bytes, a prefix before the longer name). Plain values; any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "blobs/hash/hash.h"

namespace brennoak::blobs {

class Tag {
 public:
  // The empty name.
  Tag() = default;
  // A tag holding these bytes (a text's UTF-8 bytes).
  explicit Tag(std::string_view bytes);
  static Tag from_bytes(std::span<const std::uint8_t> bytes);

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  std::span<const std::uint8_t> bytes() const {
    auto v = view();
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  // Shown form: the text in double quotes when the bytes are valid UTF-8, else lower-case hex.
  std::string to_string() const;
  // Debug form: Tag(<shown form>).
  std::string debug() const;

  friend bool operator==(const Tag& a, const Tag& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b) {
    // char_traits<char> compares as unsigned char.
    int c = a.view().compare(b.view());
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// One item of a tag listing.
struct TagEntry {
  Tag name;
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  bool operator==(const TagEntry&) const = default;
};

}  // namespace brennoak::blobs
