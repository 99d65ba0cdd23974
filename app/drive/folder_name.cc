/*
 * Turns a typed name into a single folder name and finds a variant of it not yet taken, by asking
 * the file system about each candidate. Nothing is created or reserved, so the answer holds only
 * for the moment of the check.
 */
#include "app/drive/folder_name.h"

#include <sys/stat.h>

#include "core/download/saved_names/saved_names.h"
#include "core/names/names.h"

namespace brennoak::app::drive {

std::string savable_name_windows(std::string_view name) {
  return core::download::savable_name(name, true);
}

std::string vorle_folder_name(std::string_view typed) {
  std::string name = core::normalize_name(typed);
  for (auto& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // A name of dots and blanks only, such as "...", ends up here.
  if (name.empty()) return "Vorle";
  return savable_name_windows(name);
}

bool path_exists_under(const std::filesystem::path& folder, const std::string& name) {
  struct stat st {};
  // lstat: a dangling link still takes the name.
  return ::lstat((folder / name).c_str(), &st) == 0;
}

std::string free_folder_name(const std::filesystem::path& folder, const std::string& name) {
  if (!path_exists_under(folder, name)) return name;
  std::string stem = name, ext;
  auto dot = name.rfind('.');
  // A dot in first place starts no extension: ".album" becomes ".album (2)".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (unsigned n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!path_exists_under(folder, candidate)) return candidate;
  }
}

}  // namespace brennoak::app::drive
