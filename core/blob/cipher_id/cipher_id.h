// The id of a vorle's blob cipher, as blob headers and the state database store it. Plain
// value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brennoak::core {

enum class CipherId : std::uint8_t { None = 0, XChaCha20Poly1305 = 1 };

// "None" or "XChaCha20Poly1305": how a cipher id is written in messages and debugging output.
std::string_view cipher_name(CipherId id);
// The id of a stored byte; nothing above 1.
std::optional<CipherId> cipher_id_from_byte(std::uint8_t byte);

}  // namespace brennoak::core
