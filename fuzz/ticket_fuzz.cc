// Any text given to the ticket reader: it never crashes, and whatever it accepts writes back to
// a link that reads as the same ticket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ticket/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brennoak::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ticket = parse_ticket(text);
  if (!ticket) {
    (void)ticket.error().message();
    return 0;
  }
  auto link = encode_ticket(*ticket);
  if (!link) __builtin_trap();
  auto again = parse_ticket(*link);
  if (!again || *again != *ticket) __builtin_trap();
  return 0;
}
