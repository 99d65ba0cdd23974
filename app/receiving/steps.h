// The blocking steps of the receiving and readers commands: each is one closure the command runs
// on the blocking pool and awaits. Database and key-store errors come back unchanged as the
// application's error; the commands word them. Blocking: call on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/errors/app_error.h"
#include "core/ids/ids.h"
#include "core/lock_file/lock_file.h"
#include "core/manifest/manifest.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/state_store.h"
#include "platform/shell/shell.h"

namespace brennoak::app::receiving {

using Json = nlohmann::ordered_json;

std::expected<void, AppError> pause_received_step(core::store::StateStore& store,
                                                  const core::VorleId& id);

struct ReceiverName {
  std::optional<std::string> name;
  std::string kind = "linux";
};
std::expected<ReceiverName, AppError> receiver_name_step(core::store::StateStore& store);

// What forgetting does once the lock is held and the keys are open (the receiving side's own).
using ForgetReceived = std::function<std::expected<void, AppError>(
    core::store::StateStore&, core::SecretStore&, const core::VorleId&,
    const std::filesystem::path&, core::LockFile&)>;
using OpenKeys = std::function<std::expected<std::shared_ptr<core::SecretStore>, AppError>(
    core::store::StateStore&, const std::filesystem::path&)>;
// Takes the download lock when none was handed over (once more after 50 ms), opens the keys and
// forgets; the lock is closed on every path.
std::expected<void, AppError> forget_step(const std::filesystem::path& data_folder,
                                          core::store::StateStore& store, const core::VorleId& id,
                                          std::optional<core::LockFile> lock,
                                          const OpenKeys& open_keys, const ForgetReceived& forget);

std::expected<bool, AppError> joined_exists_step(core::store::StateStore& store,
                                                 const core::VorleId& id);

// The rows of the readers list, as the page receives them; `now_ms` is the wall clock.
std::expected<Json, AppError> readers_step(core::store::StateStore& store, const core::VorleId& id,
                                           std::uint64_t now_ms);

// The what-to-get data of a received vorle at the top or inside `folder`.
std::expected<Json, AppError> received_contents_step(core::store::StateStore& store,
                                                     const core::VorleId& id,
                                                     const std::optional<std::string>& folder,
                                                     const core::Manifest* listing);

std::expected<void, AppError> remove_readers_step(core::store::StateStore& store,
                                                  const core::VorleId& id,
                                                  const std::optional<core::store::ReaderId>& reader);

// The folder the user chose, or none when cancelled.
std::optional<std::filesystem::path> choose_folder_step(shell::App& app);

// The room on the disk of the nearest existing folder on the proposed receive folder's path.
std::expected<std::uint64_t, AppError> preview_room_step(core::store::StateStore& store,
                                                         const std::filesystem::path& data_folder,
                                                         const std::filesystem::path& proposed);

// One entry of a link preview's listing, as the page receives it.
struct PreviewEntry {
  std::string name;
  std::string shown;
  bool is_dir = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t to_write = 0;
};
Json serialize_preview_entries(const std::vector<PreviewEntry>& entries);

// A received file saved under another name than the sender's.
struct SavedLine {
  std::string path;
  std::string saved_as;
  std::uint64_t files = 0;
};
// {"lines": the first 200, "more": the rest, "files": over all lines}.
Json serialize_saved_lines(const std::vector<SavedLine>& lines);

inline constexpr const char* kDownloadedElsewhere =
    "this vorle is already being downloaded on this device (by another `brennoak get` or the app)";

}  // namespace brennoak::app::receiving
