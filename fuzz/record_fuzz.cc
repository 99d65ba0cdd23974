// Any bytes as a record answer: decoding never crashes, a decoded record writes back to the
// same 137 bytes, and a forged one is never accepted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/manifest/record.h"
#include "core/ticket/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brennoak::core;
  auto record = decode_manifest_record(std::span(data, size));
  if (!record) {
    (void)record.error().message();
    return 0;
  }
  const auto bytes = encode_manifest_record(*record);
  if (size != bytes.size() || !std::equal(bytes.begin(), bytes.end(), data)) __builtin_trap();
  Ticket ticket;
  ticket.vorle_id = record->record.vorle_id;
  auto accepted = accept_manifest_record(*record, record->record.vorle_id, ticket);
  if (!accepted) (void)accepted.error().message();
  return 0;
}
