// Two small path helpers shared by the owner's folder watcher and the receiver: a manifest path
// placed under a folder, and the next entry of a folder listing that can be read.
// Pure (join) and blocking (listing); any thread.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brennoak::core {

// The base with each '/'-separated part of the text appended as one component; checks nothing.
std::filesystem::path join_relative_path(const std::filesystem::path& base, std::string_view relative);

// The next entry's name as raw bytes, or nothing at the end; entries that cannot be read are
// passed over instead of ending the listing.
std::optional<std::string> next_readable_entry(DIR* listing);

}  // namespace brennoak::core
