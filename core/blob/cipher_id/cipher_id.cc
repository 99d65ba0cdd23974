/*
 * Turns cipher ids into names and stored bytes into ids, giving no id for unknown bytes.
 */
#include "core/blob/cipher_id/cipher_id.h"

namespace brennoak::core {

std::string_view cipher_name(CipherId id) {
  switch (id) {
    case CipherId::None:
      return "None";
    case CipherId::XChaCha20Poly1305:
      return "XChaCha20Poly1305";
  }
  // Reached only by a value outside the enumerators.
  return "None";
}

std::optional<CipherId> cipher_id_from_byte(std::uint8_t byte) {
  if (byte == 0) return CipherId::None;
  if (byte == 1) return CipherId::XChaCha20Poly1305;
  return std::nullopt;
}

}  // namespace brennoak::core
