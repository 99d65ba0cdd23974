// Automatic tag names: "auto-" and the time in UTC ("auto-2026-12-14T08:04:04.123Z"), with "-1",
// "-2", … appended while the name is taken. Every store names its tags with these. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "blobs/tag/tag.h"

namespace brennoak::blobs {

// "auto-" and the time to the millisecond.
std::string auto_tag_base(std::chrono::system_clock::time_point now);
// The name of the given attempt: the base for 0, else the base, "-" and the attempt.
std::string numbered_tag_name(const std::string& base, std::uint64_t attempt);

// The first of the numbered names of now's base that is not taken.
Tag auto_tag_name(std::chrono::system_clock::time_point now,
                  const std::function<bool(const Tag&)>& taken);

}  // namespace brennoak::blobs
