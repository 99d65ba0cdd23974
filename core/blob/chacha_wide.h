#pragma once

#include <cstddef>
#include <cstdint>

namespace brennoak::core::detail {

// The ChaCha20 stream of the 32-bit-counter, 96-bit-nonce form, sixteen blocks at once with
// 512-bit vectors; only present where the CPU (and the system) has them.
bool wide_chacha_available();

// Xors the whole kilobytes of `in` (len rounded down to 1024) with the stream from block
// `counter`, into `out` (which may be `in`); answers the bytes done. Only when available.
std::size_t wide_chacha_xor(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t key[32],
                            const std::uint8_t nonce[12], std::uint32_t counter);

}  // namespace brennoak::core::detail
