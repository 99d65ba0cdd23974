#include "core/watcher/watcher_paths.h"

#include <cerrno>

namespace brennoak::core {

std::filesystem::path join_relative_path(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path out = base;
  std::size_t start = 0;
  for (;;) {
    auto slash = relative.find('/', start);
    out /= std::filesystem::path(std::string(relative.substr(start, slash == std::string_view::npos ? slash : slash - start)));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::optional<std::string> next_readable_entry(DIR* listing) {
  // A failed read is passed over a bounded number of times so a broken listing still ends.
  for (int failures = 0; failures < 64;) {
    errno = 0;
    struct dirent* e = ::readdir(listing);
    if (e) return std::string(e->d_name);
    if (errno == 0) return std::nullopt;
    ++failures;
  }
  return std::nullopt;
}

}  // namespace brennoak::core
