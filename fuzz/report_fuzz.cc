// Reports from outside. The first byte chooses what the rest is: 0, a sealed report as it
// arrives; 1, a report body that is signed and sealed here, to reach the checks after the
// signature; 2, a report body alone; 3, a plaintext sealed here. Nothing crashes, and what
// opens re-encodes to what it was.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/report/report.h"
#include "platform/blake3/blake3.h"

namespace {
using namespace brennoak::core;
constexpr std::string_view kKeyContext = "brennoak 2024-05-01 reader report sealing key, v1";

VorleId vorle() {
  VorleId id;
  id.bytes = SigningKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key();
  return id;
}
constexpr std::array<std::uint8_t, 32> kVorleKey{1, 2, 3};

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext) {
  auto key = brennoak::blake3::derive_key(kKeyContext, kVorleKey);
  std::vector<std::uint8_t> out(1 + 24 + plaintext.size() + 16);
  out[0] = 1;
  std::array<std::uint8_t, 33> ad{1};
  const auto id = vorle();
  std::copy(id.bytes.begin(), id.bytes.end(), ad.begin() + 1);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &n, plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr,
                                             out.data() + 1, key.data());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || sodium_init() < 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] == 2) {
    auto report = decode_report_body(rest);
    if (report && decode_report_body(encode_report_body(*report)) != report) __builtin_trap();
    return 0;
  }
  std::vector<std::uint8_t> sealed(rest.begin(), rest.end());
  if (data[0] == 1) {
    static const SigningKey reader = SigningKey::from_seed(std::array<std::uint8_t, 32>{9});
    const auto signature = reader.sign(report_signed_message(vorle(), rest));
    const auto reader_id = reader.public_key();
    std::vector<std::uint8_t> plaintext(reader_id.begin(), reader_id.end());
    plaintext.insert(plaintext.end(), signature.begin(), signature.end());
    plaintext.insert(plaintext.end(), rest.begin(), rest.end());
    sealed = seal(plaintext);
  } else if (data[0] == 3) {
    sealed = seal(rest);
  }
  auto opened = open_report(sealed, vorle(), kVorleKey);
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  if (decode_report_body(encode_report_body(opened->report)) != opened->report) __builtin_trap();
  return 0;
}
