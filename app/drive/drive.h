// An own vorle's folder as a drive in the file manager: its folder in the vorles' home folder,
// the drive icon, and its lines in the GTK bookmarks file and KDE's user-places.xbel. Blocking
// file-system work: call on the blocking pool. The application's changes to the two files are
// serialised by one lock in the process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"

namespace brennoak::app::drive {

std::expected<std::filesystem::path, AppError> drive_root();
std::expected<std::filesystem::path, AppError> gtk_bookmarks_path();
std::expected<std::filesystem::path, AppError> xbel_path();

std::string bookmark_uri(const std::filesystem::path& folder);
std::string bookmark_label(std::string_view name);
// The XBEL title: the label with & < > " as entities.
std::string xbel_escape(std::string_view label);

// Texts of the two files after adding or removing the folder (pure; used by the file steps).
std::string gtk_text_with(std::string_view text, const std::string& uri, const std::string& label);
std::string gtk_text_without(std::string_view text, const std::string& uri);
bool gtk_text_has(std::string_view text, const std::string& uri);
std::string xbel_text_with(std::string_view text, const std::string& uri, const std::string& label);
std::string xbel_text_without(std::string_view text, const std::string& uri);

bool has_bookmark(const std::filesystem::path& folder);
std::expected<void, AppError> add_bookmarks(const std::filesystem::path& folder,
                                            std::string_view vorle_name);
std::expected<void, AppError> remove_bookmarks(const std::filesystem::path& folder);
void set_drive_icon(const std::filesystem::path& folder);
void remove_empty_folder(const std::filesystem::path& folder);
std::expected<std::filesystem::path, AppError> make_drive_root(const std::filesystem::path& home,
                                                               const std::filesystem::path& current,
                                                               const std::string& new_name);
std::string error_text_for_window(const AppError& error);

}  // namespace brennoak::app::drive
