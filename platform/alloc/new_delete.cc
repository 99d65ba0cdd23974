// The programs' operator new and delete, through the block cache (block_cache.h). Built into
// each program as an object of its own, not a library member the linker may leave out. Not under
// the address sanitizer: its own operators check every block.
#include <cstddef>
#include <new>

#include "platform/alloc/block_cache.h"

#if !defined(__SANITIZE_ADDRESS__)

using brennoak::alloc::cached_delete;
using brennoak::alloc::cached_new;

void* operator new(std::size_t n) { return cached_new(n); }
void* operator new[](std::size_t n) { return cached_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return cached_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return operator new(n, tag);
}
void operator delete(void* p) noexcept { cached_delete(p); }
void operator delete[](void* p) noexcept { cached_delete(p); }
void operator delete(void* p, std::size_t n) noexcept { cached_delete(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { cached_delete(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { cached_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { cached_delete(p); }

#endif
