// Any bytes as a deciphered manifest: decoding never crashes, and an accepted manifest encodes
// (as format 2) to bytes that decode to the same manifest.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brennoak::core;
  auto manifest = decode_manifest(std::span(data, size));
  if (!manifest) {
    (void)manifest.error().message();
    (void)manifest.error().debug();
    return 0;
  }
  auto bytes = encode_manifest(*manifest);
  if (!bytes) __builtin_trap();
  auto again = decode_manifest(*bytes);
  if (!again || *again != *manifest) __builtin_trap();
  return 0;
}
