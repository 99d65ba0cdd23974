#include "blobs/util/auto_tag.h"

#include <ctime>
#include <string>

namespace brennoak::blobs {

Tag auto_tag_name(std::chrono::system_clock::time_point now,
                  const std::function<bool(const Tag&)>& taken) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long long frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03lldZ", frac);
  std::string base = "auto-" + std::string(buf, n) + fraction;
  Tag candidate(base);
  for (std::uint64_t attempt = 1; taken(candidate); ++attempt) {
    candidate = Tag(base + "-" + std::to_string(attempt));
  }
  return candidate;
}

}  // namespace brennoak::blobs
