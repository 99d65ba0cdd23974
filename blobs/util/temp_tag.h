// Temp tags: in-process references that keep a HashAndFormat alive in a store while they are
// held. A store's TempTags table (touched only by the store's actor) holds scopes; a scope counts
// the live temp tags per hash and format under its own lock, since tags are dropped on whatever
// thread their holders drop them. A TempTag links weakly to its scope: once the scope is gone,
// dropping the tag does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blobs/hash/hash.h"

namespace brennoak::blobs {

struct TempCounters {
  std::uint64_t raw = 0;
  std::uint64_t hash_seq = 0;
};

class TempTagScope {
 public:
  // Counts one more temp tag on `value`.
  void add(const HashAndFormat& value);
  // Counts one down (stopping at 0); warns when there was none.
  void drop(const HashAndFormat& value);
  // Each (hash, Raw) and (hash, HashSeq) with a live count, appended to `out`.
  void list(std::vector<HashAndFormat>& out) const;
  std::string debug_string() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Hash, TempCounters> counters_;
};

class TempTag {
 public:
  TempTag() = default;
  TempTag(HashAndFormat value, std::weak_ptr<TempTagScope> scope)
      : value_(value), scope_(std::move(scope)), linked_(true) {}
  TempTag(TempTag&& o) noexcept;
  TempTag& operator=(TempTag&& o) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag() { release(); }

  const HashAndFormat& value() const { return value_; }
  const Hash& hash() const { return value_.hash; }
  BlobFormat format() const { return value_.format; }
  // Drops the link without counting down: the count stays until the scope ends.
  void detach() {
    scope_.reset();
    linked_ = false;
  }
  bool is_linked() const { return linked_; }

 private:
  void release();
  HashAndFormat value_{};
  std::weak_ptr<TempTagScope> scope_;
  bool linked_ = false;
};

// "Global" for scope 0, else "Scope(<id>)".
std::string scope_debug_string(std::uint64_t scope);

class TempTags {
 public:
  // A new scope under the next id (an existing scope of that id is reused).
  std::pair<std::uint64_t, std::shared_ptr<TempTagScope>> create_scope();
  // A temp tag in scope `scope`, which is made when it does not exist.
  TempTag create(std::uint64_t scope, const HashAndFormat& value);
  std::vector<HashAndFormat> list() const;
  void end_scope(std::uint64_t scope);
  std::size_t scope_count() const { return scopes_.size(); }

 private:
  std::uint64_t counter_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<TempTagScope>> scopes_;
};

}  // namespace brennoak::blobs
