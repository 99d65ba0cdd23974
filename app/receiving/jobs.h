// Small helpers the receiving commands share: a job's result type, the lost-job conversion, the
// last name of a path, and the disks' sum that stops at the top.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/receiving/words.h"
#include "core/disk/saturating.h"
#include "platform/runtime/runtime.h"

namespace brennoak::app::receiving {

template <class T>
using Job = std::expected<T, ReceivingError>;

// A lost blocking job becomes the job's own error.
template <class T>
Job<T> flatten(std::expected<Job<T>, runtime::BlockingError> r) {
  if (!r) return std::unexpected(ReceivingError(r.error()));
  return std::move(*r);
}

inline std::string last_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using core::disk::sat_add;

}  // namespace brennoak::app::receiving
