// Hashes named so far, each answering "first" once: whoever names a hash first learns that no
// one named it before. Any thread.
#pragma once

#include <mutex>
#include <unordered_set>

#include "blobs/hash/hash.h"

namespace brennoak::blobs {

class FirstNamed {
 public:
  // True the first time `hash` is named, false from then on.
  bool first(const Hash& hash) {
    std::lock_guard lock(mutex_);
    return named_.insert(hash).second;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Hash> named_;  // under mutex_
};

}  // namespace brennoak::blobs
