// The page's commands of vorles and sharing, one function each (the dispatcher reads nothing
// for them: each reads its own arguments in the table's order). Task commands run on the
// runtime and do their blocking work through blocking_step; `mount` answers at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/commands/commands.h"
#include "app/errors/app_error.h"
#include "core/ids/ids.h"
#include "core/lock_file/lock_file.h"
#include "core/secret/secret.h"
#include "core/space/space.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::app::commands {

runtime::Task<Answer> app_state(shell::App& app, const Args& args);
runtime::Task<Answer> plug_in(shell::App& app, const Args& args);
runtime::Task<Answer> new_vorle(shell::App& app, const Args& args);
runtime::Task<Answer> choose_for_vorle(shell::App& app, const Args& args);
runtime::Task<Answer> vorles(shell::App& app, const Args& args);
runtime::Task<Answer> vorle(shell::App& app, const Args& args);
runtime::Task<Answer> rename(shell::App& app, const Args& args);
runtime::Task<Answer> add_paths(shell::App& app, const Args& args);
runtime::Task<Answer> link_paths(shell::App& app, const Args& args);
runtime::Task<Answer> remove_entry(shell::App& app, const Args& args);
runtime::Task<Answer> share_view(shell::App& app, const Args& args);
runtime::Task<Answer> open_share(shell::App& app, const Args& args);
runtime::Task<Answer> copy_link(shell::App& app, const Args& args);
runtime::Task<Answer> send_by_email(shell::App& app, const Args& args);
runtime::Task<Answer> copy_qr_image(shell::App& app, const Args& args);
runtime::Task<Answer> new_link(shell::App& app, const Args& args);
runtime::Task<Answer> confirm_view(shell::App& app, const Args& args);
runtime::Task<Answer> open_dialog(shell::App& app, const Args& args);
runtime::Task<Answer> stop_sharing(shell::App& app, const Args& args);
runtime::Task<Answer> start_sharing_again(shell::App& app, const Args& args);
runtime::Task<Answer> remove(shell::App& app, const Args& args);
Answer mount(shell::App& app, const Args& args);
runtime::Task<Answer> eject(shell::App& app, const Args& args);
runtime::Task<Answer> open_in_file_manager(shell::App& app, const Args& args);
runtime::Task<Answer> move_keys(shell::App& app, const Args& args);
runtime::Task<Answer> local_network_explained(shell::App& app, const Args& args);

// Moves the first vorle's folder out of the Brennoak folder's own place into a folder inside
// it, when an older layout left it there; success when there is nothing to move.
runtime::Task<std::expected<void, std::string>> move_first_vorle_in(shell::App& app);

// The share window "share-<hex>": raised when open; built; asked to close.
bool bring_share_window_forward(shell::App& app, const core::VorleId& id);
std::expected<void, shell::ShellError> open_share_window(shell::App& app, const core::VorleId& id,
                                                         const std::string& name);
void close_share_window(shell::App& app, const core::VorleId& id);
// The bytes with everything but RFC 3986's unreserved characters as %XX.
std::string percent_encode(std::string_view bytes);
// What the share window says when no mail program opens.
inline constexpr const char* kNoMailProgramWords =
    "No mail program to open: copy the link and send it yourself.";
// The e-mail that carries a link: no recipient, subject and body encoded.
std::string mail_address(std::string_view link);

// The "copy-progress" events of one copy: at most one per 250 ms, and always the last piece.
class CopyProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  CopyProgressReporter(shell::App& app, core::VorleId id,
                       Clock now = [] { return std::chrono::steady_clock::now(); });
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  shell::App& app_;
  core::VorleId id_;
  Clock now_;
  std::chrono::steady_clock::time_point last_;
};

// Records in the device row that the Local Network step was shown; whether a row changed.
std::expected<bool, AppError> local_network_explained_step(core::store::StateStore& store);

// Where this device keeps its keys, and the one gate before the key store is used.
std::expected<core::SecretBackend, AppError> check_key_place(core::store::StateStore& store,
                                                             const std::filesystem::path& data);
std::expected<std::shared_ptr<core::SecretStore>, AppError> open_keys(
    core::store::StateStore& store, const std::filesystem::path& data);

// What making a vorle's drive gives: the new id, and the bookmarks' failure in the window's
// words when the folder is not shown as a drive.
struct MadeDrive {
  core::VorleId id;
  std::optional<std::string> drive_text;
};
// The vorle's folder in the Brennoak folder, the vorle, its marker, icon and bookmarks.
// Blocking; called under setup.lock.
std::expected<MadeDrive, AppError> make_vorle_drive(core::store::StateStore& store,
                                                    core::SecretStore& secrets,
                                                    const std::filesystem::path& data_folder,
                                                    const std::string& clean_name);

// "It is not shown as a drive ({reason}); use Mount to try again." for the vorle; nothing
// without a reason.
void show_not_a_drive_problem(shell::App& app, const core::VorleId& id,
                              const std::optional<std::string>& reason);

// The vorle's sharing lock, tried once more after 50 ms when another holds it.
std::expected<core::LockFile, AppError> take_sharing_lock(const std::filesystem::path& data_folder,
                                                          const core::VorleId& id,
                                                          const std::string& name);
// The application's part of a removal: the bookmarks, then a disk image that is a regular file.
std::optional<std::string> forget_vorle_drive(const core::store::OwnedVorle& row);

inline constexpr const char* kSettingUp =
    "another Brennoak program is setting up; try again in a moment";

}  // namespace brennoak::app::commands
