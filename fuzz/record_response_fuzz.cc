// Any bytes as an owner's answer on the record protocol: the answer never crashes the receiver,
// every refusal has its words, and a record comes back only from a 0 byte and the record's own
// 137 bytes, which it writes back to.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/manifest/record.h"
#include "core/transport/peer/record_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brennoak::core;
  const std::span<const std::uint8_t> answer(data, size);
  auto record = transport::peer::parse_record_response(answer);
  if (!record) {
    (void)record.error().message();
    return 0;
  }
  const auto bytes = encode_manifest_record(*record);
  if (size != bytes.size() + 1 || data[0] != 0 || !std::equal(bytes.begin(), bytes.end(), data + 1))
    __builtin_trap();
  return 0;
}
