/*
 * Writes a blob's hash as hex text and gives the round's tasks one sleep, which runs on the
 * round's own timing when that supplies one.
 */
#include "core/download/round/parts.h"

#include <span>

#include "core/download/round/receive.h"
#include "platform/encoding/hex.h"

namespace brennoak::core::download {

using runtime::Task;

std::string blob_hex(const blobs::Hash& hash) {
  return encoding::to_hex(std::span<const std::uint8_t>(hash.bytes.data(), hash.bytes.size()));
}

Task<void> RoundContext::sleep(Clock::duration d) const { co_await sleep_with(timing.sleep, d); }

}  // namespace brennoak::core::download
