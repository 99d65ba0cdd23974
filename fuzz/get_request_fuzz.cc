// Any bytes as a request stream on "/peer-bytes/4", read as the provider reads one: the kind
// byte, then the body (for a push, its length prefix first). Nothing crashes; the ranges of a
// decoded get are walked as the provider walks them; a get writes back to a request that
// decodes to the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "blobs/provider/provider.h"
#include "blobs/util/range_request.h"

namespace {
using namespace brennoak::blobs;

// Walks the ranges as the provider sends them, a bounded number of offsets (an open request
// never ends by itself).
void walk(const OffsetRanges& ranges) {
  auto w = ranges.walk();
  for (int i = 0; i < 64; ++i) {
    auto next = w.next();
    if (!next) break;
    const ChunkSet& set = *next->second;
    (void)set.is_empty();
    (void)ranges.ranges_at(next->first);
  }
  (void)ranges.is_open();
  (void)ranges.is_root_only();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0];
  std::span<const std::uint8_t> body(data + 1, size - 1);
  if (kind == 8) {
    provider::PushLength prefix;
    std::optional<std::uint64_t> length;
    std::size_t used = 0;
    while (!length && used < body.size()) {
      auto fed = prefix.feed(body[used++]);
      if (!fed) {
        (void)fed.error().message();
        return 0;
      }
      length = *fed;
    }
    if (!length) return 0;
    body = body.subspan(used);
    if (*length < body.size()) body = body.first(*length);
  } else if (body.size() > provider::kMaxRequestBody) {
    return 0;
  }
  auto request = provider::decode_request(kind, body);
  if (!request) {
    (void)request.error().message();
    return 0;
  }
  if (auto* get = std::get_if<provider::GetRequest>(&*request)) {
    walk(get->request.ranges);
    std::vector<std::uint8_t> again;
    encode_get_request(again, get->request);
    if (again.empty() || again.size() != get_request_encoded_size(get->request)) __builtin_trap();
    auto decoded = provider::decode_request(again[0], std::span(again).subspan(1));
    auto* same = decoded ? std::get_if<provider::GetRequest>(&*decoded) : nullptr;
    if (!same || same->request != get->request) __builtin_trap();
  } else if (auto* push = std::get_if<provider::PushRequest>(&*request)) {
    walk(push->request.ranges);
  } else if (auto* many = std::get_if<provider::events::GetManyRequest>(&*request)) {
    walk(many->ranges);
  }
  return 0;
}
