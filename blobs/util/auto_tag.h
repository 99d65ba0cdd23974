// Automatic tag names: "auto-" and the time in UTC ("auto-2026-12-14T08:04:04.123Z"), with "-1",
// "-2", … appended while the name is taken. Any thread.
#pragma once

#include <chrono>
#include <functional>

#include "blobs/tag/tag.h"

namespace brennoak::blobs {

Tag auto_tag_name(std::chrono::system_clock::time_point now,
                  const std::function<bool(const Tag&)>& taken);

}  // namespace brennoak::blobs
