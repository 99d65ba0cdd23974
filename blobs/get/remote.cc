/*
 * Asks a store which chunks it holds of a root blob and its children, then derives from that
 * answer whether anything is missing, how many bytes are there and what to request. local_info
 * observes the root, reads child hashes out of the root chunks present, and observes those
 * children. The other functions work on that snapshot, so later changes in the store show only
 * after another local_info call. Throughout, request offset 0 is the root and child index i sits
 * at offset i + 1.
 */
#include "blobs/get/remote.h"

#include "blobs/hashseq/hashseq.h"

namespace brennoak::blobs::get {

namespace {

// The result refers into r or to a static empty set, so r must outlive it. A request whose first
// entry is not at offset 0 asks nothing of the root.
const ChunkSet& root_ranges(const OffsetRanges& r) {
  static const ChunkSet none;
  if (r.empty() || r.entries()[0].first != 0) return none;
  return r.entries()[0].second;
}

// Boundaries alternate start and end in 1024-byte chunks; a missing last end means the range is
// open. With size 2500 and chunks 1 to 3 (end excluded), start is 1024 and the end 3072 is cut to
// 2500, giving 1476. The divisions guard the multiplications against overflow.
std::uint64_t bytes_present(const ChunkSet& wanted, const Bitfield& b) {
  ChunkSet have = wanted & b.ranges;
  auto bd = have.boundaries();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bd.size(); i += 2) {
    std::uint64_t start = bd[i] > UINT64_MAX / 1024 ? UINT64_MAX : bd[i] * 1024;
    if (start >= b.size) break;
    std::uint64_t end = b.size;
    if (i + 1 < bd.size()) end = bd[i + 1] > UINT64_MAX / 1024 ? b.size : std::min(b.size, bd[i + 1] * 1024);
    sum += end - start;
  }
  return sum;
}

}  // namespace

runtime::Task<std::expected<LocalPresence, api::RequestError>> local_info(api::Store store, HashAndFormat content) {
  auto request = std::make_shared<const RangeRequest>(RangeRequest{content.hash, OffsetRanges::whole(content.format)});
  // Named before the co_await: GCC 12 mishandles temporaries with destructors inside one.
  auto observe_root = api::observe(store, content.hash);
  auto root = co_await observe_root.first();
  if (!root) co_return std::unexpected(root.error());
  LocalPresence out{request, std::move(*root), std::nullopt};
  if (request->ranges.is_root_only()) co_return out;

  ChildPresence children;
  // Exports just the root ranges already present, so some child indexes may have no hash.
  api::ExportBaoRequest req{content.hash, out.bitfield.ranges};
  auto reader = read_hash_seq(api::export_bao(store, req, api::kReplyQueueSize));
  for (;;) {
    auto item = co_await reader.next();
    if (!item) break;
    if (auto* p = std::get_if<std::pair<std::uint64_t, Hash>>(&*item)) children.hashes.emplace(p->first, p->second);
  }
  std::map<std::uint64_t, Hash> collected = std::move(children.hashes);
  // A moved-from map has unspecified contents, so it is cleared before being refilled with the
  // requested children.
  children.hashes.clear();
  std::uint64_t max = collected.empty() ? 0 : collected.rbegin()->first + 1;
  auto walk = request->ranges.walk();
  while (auto next = walk.next()) {
    std::uint64_t offset = next->first;
    if (offset == 0) continue;
    std::uint64_t c = offset - 1;
    // The request may run on past the known children, so this bound ends the walk.
    if (c > max) break;
    auto it = collected.find(c);
    if (it == collected.end()) continue;
    // Two indexes can carry the same hash; the second reuses the first one's bitfield.
    if (!children.bitfields.contains(it->second)) {
      auto observe_child = api::observe(store, it->second);
      auto b = co_await observe_child.first();
      if (!b) co_return std::unexpected(b.error());
      children.bitfields.emplace(it->second, std::move(*b));
    }
    children.hashes.emplace(c, it->second);
  }
  out.children = std::move(children);
  co_return out;
}

bool local_info_is_complete(const LocalPresence& p) {
  const auto& r = p.request->ranges;
  if (r.empty()) return true;
  if (!root_ranges(r).is_subset_of(p.bitfield.ranges)) return false;
  if (!p.children) return true;
  auto validated = p.bitfield.validated_size();
  std::optional<std::uint64_t> max_child;
  // A child hash takes 32 bytes, so a validated root of 96 bytes has 3 children, indexes 0 to 2.
  if (validated) max_child = *validated / 32;
  auto walk = r.walk();
  while (auto next = walk.next()) {
    std::uint64_t k = next->first;
    if (k == 0) continue;
    auto it = p.children->hashes.find(k - 1);
    // An unknown child counts as complete only when it lies past the end of the sequence. With 3
    // children, offset 4 (index 3) gives true and an unknown offset 3 gives false; without a
    // validated size the answer is false.
    if (it == p.children->hashes.end()) return max_child && k - 1 >= *max_child;
    // at() relies on local_info having stored a bitfield for each hash it kept.
    const Bitfield& b = p.children->bitfields.at(it->second);
    if (!next->second->is_subset_of(b.ranges)) return false;
  }
  return true;
}

std::uint64_t local_info_bytes(const LocalPresence& p) {
  std::uint64_t sum = bytes_present(root_ranges(p.request->ranges), p.bitfield);
  // Returning on an empty map also keeps rbegin() below valid.
  if (!p.children || p.children->hashes.empty()) return sum;
  std::uint64_t last = p.children->hashes.rbegin()->first;
  auto walk = p.request->ranges.walk();
  while (auto next = walk.next()) {
    std::uint64_t j = next->first;
    if (j == 0) continue;
    if (j - 1 > last) break;
    auto it = p.children->hashes.find(j - 1);
    if (it == p.children->hashes.end()) continue;
    sum += bytes_present(*next->second, p.children->bitfields.at(it->second));
  }
  return sum;
}

RangeRequest local_info_missing(const LocalPresence& p) {
  const auto& r = p.request->ranges;
  if (r.empty()) return RangeRequest{p.request->hash, OffsetRanges()};
  RangeRequestBuilder b;
  b.set(0, root_ranges(r) - p.bitfield.ranges);
  if (!p.children) return RangeRequest{p.request->hash, b.build_closed()};
  const auto& hashes = p.children->hashes;
  // This is the request offset of the last known child. With indexes 0 and 2 known it is 3:
  // offsets 1 and 3 lose the chunks present, offset 2 is requested whole, and the first walk ends
  // at 3.
  std::uint64_t max_local = hashes.empty() ? 0 : hashes.rbegin()->first + 1;
  auto validated = p.bitfield.validated_size();
  std::optional<std::uint64_t> max_offset;
  if (validated) max_offset = *validated / 32;
  auto walk = r.walk();
  // First walk: the children whose hashes are known.
  bool left_first = max_local == 0;
  while (!left_first) {
    auto next = walk.next();
    if (!next) return RangeRequest{p.request->hash, b.build_closed()};
    std::uint64_t o = next->first;
    if (o == 0) continue;
    auto it = hashes.find(o - 1);
    if (it != hashes.end()) {
      b.set(o, *next->second - p.children->bitfields.at(it->second).ranges);
    } else {
      b.set(o, *next->second);
    }
    if (o >= max_local) left_first = true;
  }
  // Second walk: children not known yet.
  for (;;) {
    auto next = walk.next();
    if (!next) return RangeRequest{p.request->hash, b.build_closed()};
    std::uint64_t o = next->first;
    if (o == 0) continue;
    if (max_offset) {
      if (o - 1 >= *max_offset) return RangeRequest{p.request->hash, b.build_closed()};
      b.set(o, *next->second);
    } else {
      // Every later offset asks for the same ranges: one open entry says it.
      b.set(o, *next->second);
      return RangeRequest{p.request->hash, b.build_open()};
    }
  }
}

}  // namespace brennoak::blobs::get
