/*
 * Formats a UTC timestamp as a name, then tries numbered variants until the caller's predicate
 * reports one free.
 */
#include "blobs/util/auto_tag.h"

#include <cstdio>
#include <ctime>

namespace brennoak::blobs {

std::string auto_tag_base(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1 ms
  // gives 0 s and -1 ms, corrected to -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "auto-%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string numbered_tag_name(const std::string& base, std::uint64_t attempt) {
  return attempt == 0 ? base : base + "-" + std::to_string(attempt);
}

Tag auto_tag_name(std::chrono::system_clock::time_point now,
                  const std::function<bool(const Tag&)>& taken) {
  const std::string base = auto_tag_base(now);
  Tag candidate(base);
  // The bare base is tried first, so numbering starts at 1. The loop ends only when taken returns
  // false.
  for (std::uint64_t attempt = 1; taken(candidate); ++attempt) {
    candidate = Tag(numbered_tag_name(base, attempt));
  }
  return candidate;
}

}  // namespace brennoak::blobs
