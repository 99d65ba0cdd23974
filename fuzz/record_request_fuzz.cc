// Any bytes as a record request, answered as the owner answers it. The first byte says whether
// a record is held; the answer is 01, 02, or 00 and a record that reads back as the one held,
// and only the vorle's own id gets more than 01.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/ed25519/ed25519.h"
#include "core/transport/peer/requests/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brennoak::core;
  if (size == 0) return 0;
  static const VorleId id = [] {
    VorleId v;
    v.bytes = SigningKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key();
    return v;
  }();
  std::optional<SignedManifestRecord> held;
  if (data[0] & 1) {
    SignedManifestRecord r;
    r.record.vorle_id = id;
    r.record.seq = 7;
    held = r;
  }
  const std::span<const std::uint8_t> request(data + 1, size - 1);
  const auto answer = transport::peer::record_answer(id, held, request);
  const bool ours = request.size() == 32 && std::equal(request.begin(), request.end(), id.bytes.begin());
  if (!ours) {
    if (answer != std::vector<std::uint8_t>{1}) __builtin_trap();
    return 0;
  }
  if (!held) {
    if (answer != std::vector<std::uint8_t>{2}) __builtin_trap();
    return 0;
  }
  if (answer.empty() || answer[0] != 0) __builtin_trap();
  auto back = decode_manifest_record(std::span(answer).subspan(1));
  if (!back || *back != *held) __builtin_trap();
  return 0;
}
