/*
 * Counts live temp tags per hash and format in scopes, and lists the hashes still held.
 * TempTags::create counts a tag up in its scope and hands out a TempTag with a weak link; release,
 * run by the destructor and by move assignment, counts it down through that link. Ending a scope
 * erases the table's reference, and once no other owner remains, later releases find nothing to
 * lock. A scope's mutex guards its counters, while the table itself takes no lock.
 */
#include "blobs/util/temp_tag.h"

#include "platform/log/log.h"

namespace brennoak::blobs {

namespace {
constexpr std::string_view kTarget = "blobs::util::temp_tag";
}

void TempTagScope::add(const HashAndFormat& value) {
  log::trace(kTarget, "Creating temp tag " + blobs::debug_string(value));
  std::lock_guard lock(mutex_);
  auto& c = counters_[value.hash];
  std::uint64_t& n = value.format == BlobFormat::HashSeq ? c.hash_seq : c.raw;
  if (n == UINT64_MAX) {
    // Cannot happen in practice; the count stays at its maximum rather than wrapping.
    log::error(kTarget, "temp tag count overflow");
    return;
  }
  ++n;
}

void TempTagScope::drop(const HashAndFormat& value) {
  log::trace(kTarget, "Dropping temp tag " + blobs::debug_string(value));
  std::lock_guard lock(mutex_);
  auto it = counters_.find(value.hash);
  if (it == counters_.end()) {
    log::warn(kTarget, "Decrementing non-existent temp tag");
    return;
  }
  std::uint64_t& n = value.format == BlobFormat::HashSeq ? it->second.hash_seq : it->second.raw;
  // The entry may exist for the other format alone, so a zero count is kept from wrapping.
  if (n > 0) --n;
  // One entry serves both formats, so it goes when both counts are 0: with raw 1 and hash_seq 2, a
  // raw drop leaves 0 and 2 and the entry stays.
  if (it->second.raw == 0 && it->second.hash_seq == 0) counters_.erase(it);
}

void TempTagScope::list(std::vector<HashAndFormat>& out) const {
  std::lock_guard lock(mutex_);
  for (const auto& [hash, c] : counters_) {
    if (c.raw != 0) out.push_back({hash, BlobFormat::Raw});
    if (c.hash_seq != 0) out.push_back({hash, BlobFormat::HashSeq});
  }
}

std::string TempTagScope::debug_string() const {
  std::lock_guard lock(mutex_);
  std::string out = "TempTagScope(TempCounterMap({";
  bool first = true;
  for (const auto& [hash, c] : counters_) {
    if (!first) out += ", ";
    first = false;
    out += blobs::debug_string(hash) + ": TempCounters { raw: " + std::to_string(c.raw) +
           ", hash_seq: " + std::to_string(c.hash_seq) + " }";
  }
  return out + "}))";
}

TempTag::TempTag(TempTag&& o) noexcept
    : value_(o.value_), scope_(std::move(o.scope_)), linked_(o.linked_) {
  // The moved-from tag must be unlinked, or its destructor would try to count the same tag down
  // again.
  o.linked_ = false;
  o.scope_.reset();
}

TempTag& TempTag::operator=(TempTag&& o) noexcept {
  if (this != &o) {
    release();
    value_ = o.value_;
    scope_ = std::move(o.scope_);
    linked_ = o.linked_;
    o.linked_ = false;
    o.scope_.reset();
  }
  return *this;
}

void TempTag::release() {
  if (!linked_) return;
  linked_ = false;
  // lock() keeps the scope alive through the drop, even if its last other owner lets go on another
  // thread meanwhile.
  if (auto scope = scope_.lock()) scope->drop(value_);
  scope_.reset();
}

std::string scope_debug_string(std::uint64_t scope) {
  return scope == 0 ? "Global" : "Scope(" + std::to_string(scope) + ")";
}

std::pair<std::uint64_t, std::shared_ptr<TempTagScope>> TempTags::create_scope() {
  std::uint64_t id = ++counter_;
  auto& slot = scopes_[id];
  if (!slot) slot = std::make_shared<TempTagScope>();
  return {id, slot};
}

TempTag TempTags::create(std::uint64_t scope, const HashAndFormat& value) {
  auto& slot = scopes_[scope];
  if (!slot) slot = std::make_shared<TempTagScope>();
  slot->add(value);
  return TempTag(value, slot);
}

std::vector<HashAndFormat> TempTags::list() const {
  std::vector<HashAndFormat> out;
  for (const auto& [id, scope] : scopes_) scope->list(out);
  return out;
}

void TempTags::end_scope(std::uint64_t scope) { scopes_.erase(scope); }

}  // namespace brennoak::blobs
