// The sleep inhibitor: a logind "sleep" lock held while a caller wants the computer awake. Each
// caller owns one slot; a slot holding a descriptor holds the lock, and closing it gives the lock
// back. Every attempt opens its own system-bus connection and closes it after the call, so only
// the descriptor outlives it. Failures are logged (target brennoak_app::inhibit), never returned.
#pragma once

#include <expected>
#include <string>

#include "platform/runtime/runtime.h"

typedef struct _GCancellable GCancellable;

namespace brennoak::app::inhibit {

inline constexpr const char* kWhat = "sleep";
inline constexpr const char* kWho = "Brennoak";
inline constexpr const char* kWhy = "Someone is downloading from your Brennoak";
inline constexpr const char* kMode = "block";
inline constexpr const char* kWarning = "cannot keep the computer awake";

// One caller's lock: a descriptor or nothing. Move-only; closing it (or dropping the slot)
// releases the lock.
class InhibitorSlot {
 public:
  InhibitorSlot() = default;
  ~InhibitorSlot() { reset(); }
  InhibitorSlot(InhibitorSlot&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InhibitorSlot& operator=(InhibitorSlot&& o) noexcept;
  InhibitorSlot(const InhibitorSlot&) = delete;
  InhibitorSlot& operator=(const InhibitorSlot&) = delete;

  bool holds() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void hold(int fd);
  void reset();

 private:
  int fd_ = -1;
};

// Takes the lock when `want` and the slot is empty, gives it back when not `want`. A task that
// is cancelled while the call waits stores nothing; a late descriptor is closed.
runtime::Task<void> sleep_inhibitor(InhibitorSlot& slot, bool want);

// One blocking attempt on the system bus: the duplicated descriptor (close-on-exec, >= 3) or the
// error's text. Stops early when `cancel` is cancelled.
std::expected<int, std::string> take_inhibitor_lock(GCancellable* cancel);

}  // namespace brennoak::app::inhibit
