// The folder name of a new or re-homed vorle in the vorles' home folder, and the first free
// variant of it there ("Notes (2)", "photo (2).album"). Blocking (queries the folder).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brennoak::app::drive {

// One name made savable under the Windows rules of saving received files.
std::string savable_name_windows(std::string_view name);

// Normalised; "/" and "\" become "_"; trailing dots and blanks removed; "Vorle" when nothing
// is left; else made savable with Windows rules.
std::string vorle_folder_name(std::string_view typed);

// Whether folder/name is taken: anything there, a dangling symbolic link included.
bool path_exists_under(const std::filesystem::path& folder, const std::string& name);

// The name, or stem + " (n)" + extension for the first n = 2, 3, ... that is free.
std::string free_folder_name(const std::filesystem::path& folder, const std::string& name);

}  // namespace brennoak::app::drive
