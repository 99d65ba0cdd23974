// Any bytes as a whole report request, read as the owner reads it and the report it carries
// opened as the readers task opens it. Nothing crashes; a report is taken only from a request
// of at most 512 bytes that starts with the vorle's id, and it is the rest of the request.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/report/report.h"
#include "core/transport/peer/requests/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brennoak::core;
  if (sodium_init() < 0) return 0;
  static const VorleId id = [] {
    VorleId v;
    v.bytes = SigningKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key();
    return v;
  }();
  static constexpr std::array<std::uint8_t, 32> kVorleKey{1, 2, 3};
  // The first 32 bytes of the input, when its first byte is odd, are the vorle's id: the rest
  // reaches the report's opening.
  std::vector<std::uint8_t> request(data, data + size);
  if (size > 0 && (data[0] & 1)) {
    request.erase(request.begin());
    request.insert(request.begin(), id.bytes.begin(), id.bytes.end());
  }
  auto report = transport::peer::report_of_request(id, request);
  if (!report) {
    (void)report.error().message();
    const auto code = report.error().code();
    if (code != 1 && code != 2) __builtin_trap();
    return 0;
  }
  if (request.size() > transport::peer::kMaxReportRequest || request.size() <= 32 ||
      !std::equal(id.bytes.begin(), id.bytes.end(), request.begin()) ||
      report->data() != request.data() + 32 || report->size() != request.size() - 32) {
    __builtin_trap();
  }
  auto opened = open_report(*report, id, kVorleKey);
  if (!opened) (void)opened.error().message();
  return 0;
}
