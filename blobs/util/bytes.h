// Bytes: a shared, immutable byte buffer (an owner, where its bytes start and their length).
// Copying or slicing it never copies the bytes. Plain value; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace brennoak::blobs {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> bytes)
      : Bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  // Over a buffer its owner keeps: the owner may write it again once no Bytes holds it (its
  // use_count back to the owner's one).
  explicit Bytes(std::shared_ptr<const std::vector<std::uint8_t>> owner)
      : data_(owner ? owner->data() : nullptr),
        size_(owner ? owner->size() : 0),
        owner_(std::move(owner)) {}
  // Over `bytes`, which stay as they are while `owner` is held.
  Bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : data_(bytes.data()), size_(bytes.size()), owner_(std::move(owner)) {}
  // One block for the count and the bytes, not a vector's two.
  static Bytes copy_from(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Bytes(std::vector<std::uint8_t>());
    std::shared_ptr<std::uint8_t[]> owner = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(owner.get(), bytes.data(), bytes.size());
    const std::uint8_t* data = owner.get();
    return Bytes(std::shared_ptr<const void>(std::move(owner)), std::span(data, bytes.size()));
  }
  static Bytes copy_from(std::string_view text) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  // A view of [offset, offset + length) of these bytes; clamped to the buffer.
  Bytes slice(std::size_t offset, std::size_t length) const {
    Bytes out = *this;
    if (offset > size_) offset = size_;
    if (length > size_ - offset) length = size_ - offset;
    if (out.data_) out.data_ += offset;
    out.size_ = length;
    return out;
  }
  // Whether two values share one allocation (and where they start).
  const void* owner_address() const { return owner_.get(); }
  std::vector<std::uint8_t> to_vector() const { return {data(), data() + size_}; }

  bool operator==(const Bytes& o) const {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data(), o.data(), size_) == 0);
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace brennoak::blobs
