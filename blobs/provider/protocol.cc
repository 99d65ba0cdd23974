/*
 * Converts hashes and I/O errors to bytes and back over buffers the caller owns. The writers
 * append to `out`; the readers start at `pos`, which must not be past the end of `in`, and move it
 * over what they took. Short input or text that is not UTF-8 comes back as a DeserializeError.
 */
#include "blobs/provider/protocol.h"

#include <cstring>
#include <string_view>

#include "blobs/util/varint.h"

namespace brennoak::blobs::provider {

std::string DeserializeError::message() const {
  return kind == Kind::UnexpectedEnd ? "unexpected end of input" : "invalid UTF-8 in a string";
}

void serialize_hash_bytes(const Hash& hash, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), hash.bytes.begin(), hash.bytes.end());
}

std::expected<Hash, DeserializeError> read_hash_bytes(std::span<const std::uint8_t> in,
                                                      std::size_t& pos) {
  Hash h;
  for (std::size_t i = 0; i < 32; ++i) {
    if (pos >= in.size())
      return std::unexpected(DeserializeError{DeserializeError::Kind::UnexpectedEnd});
    h.bytes[i] = in[pos++];
  }
  return h;
}

IoKind io_kind_of_number(std::uint64_t number) {
  auto kind = io::io_kind_from_number(number);
  if (!kind || *kind == IoKind::InvalidFilename) return IoKind::Other;
  return *kind;
}

void serialize_io_error(const IoError& error, std::vector<std::uint8_t>& out) {
  // The number is written as it is, so an InvalidFilename error goes out as 16 and is read back as
  // Other.
  out.push_back(io::io_kind_number(error.kind()));
  std::string text = error.message();
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

std::expected<IoError, DeserializeError> read_io_error(std::span<const std::uint8_t> in,
                                                       std::size_t& pos) {
  if (pos >= in.size())
    return std::unexpected(DeserializeError{DeserializeError::Kind::UnexpectedEnd});
  std::uint8_t number = in[pos++];
  auto length = get_varint(in, pos);
  // Compared with what is left, not added to `pos`: a length near 2^64 would wrap the sum and
  // pass.
  if (!length || *length > in.size() - pos) {
    pos = in.size();
    return std::unexpected(DeserializeError{DeserializeError::Kind::UnexpectedEnd});
  }
  std::string text(reinterpret_cast<const char*>(in.data() + pos),
                   static_cast<std::size_t>(*length));
  pos += static_cast<std::size_t>(*length);
  // `pos` is already behind the message here, unlike after a short input, which moves it to the
  // end.
  if (!is_utf8(text)) return std::unexpected(DeserializeError{DeserializeError::Kind::BadUtf8});
  return IoError::custom(io_kind_of_number(number), std::move(text));
}

}  // namespace brennoak::blobs::provider
