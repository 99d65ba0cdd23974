// The blocking work around the vorles' home folder ("Brennoak" in the home folder): the start-up
// work (clearing previews, setting the device up under setup.lock, finding each own vorle's
// folder again by its marker), renaming a vorle together with its folder, and planning a link
// preview's receive folder; also the folder names made from vorle names. Each runs on the
// blocking pool; what they ask of the rest of the application goes through VorleHomeNeighbours.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/variant_error.h"
#include "core/io/io_error.h"
#include "core/keys/keys.h"
#include "core/locks/locks.h"
#include "core/names/names.h"
#include "core/paths/paths.h"
#include "core/store/sqlite/state_store.h"
#include "core/vorle_home/neighbours.h"

namespace brennoak::core {

inline constexpr const char* kMovingFolderName = ".Brennoak-moving";

namespace vorle_home_error {
// A neighbour's failure, in its own words.
struct Shell { std::string message; };
// The work's own refusal, in its words.
struct Refused { std::string message; };
struct Rename { std::filesystem::path from, to; IoError source; };
struct Io { std::filesystem::path path; IoError source; };
}  // namespace vorle_home_error

class VorleHomeError
    : public VariantError<store::StoreError, SecretStoreError, KeyError, LockError, VorleNameError,
                          vorle_home_error::Shell, vorle_home_error::Refused,
                          vorle_home_error::Rename, vorle_home_error::Io> {
 public:
  using VariantError::VariantError;
  std::string message() const;
  std::optional<std::string> cause() const;
  std::string debug() const;
};

struct VorleHomeContext {
  std::filesystem::path data_dir;
  store::StateStore& store;
  VorleHomeNeighbours& neighbours;
};

// The folder name made from a vorle's name: normalised, '/' and '\' made '_', "Vorle" for
// nothing but dots and spaces, then savable with the Windows rules of received names.
std::string vorle_folder_name(const std::string& name);

// Where a move of the vorles' home folder into a folder of its own waits: its sibling
// ".Brennoak-moving".
std::filesystem::path moving_folder(const std::filesystem::path& home);

// Makes sure the database knows where the own vorle's folder is: the recorded one, the folder
// caught in a move, or the first folder of the home folder whose marker names it (links and
// folders receiving a vorle are never taken). A vorle found nowhere is no failure.
std::expected<void, VorleHomeError> find_vorle_folder(VorleHomeContext& ctx,
                                                      const store::OwnedVorle& row);

// The device's keys checked and its row made or read, under the setup lock: the start-up's first
// step, and all a first start with nothing to resume needs before a command asks for the device.
std::expected<void, VorleHomeError> set_up_device(VorleHomeContext& ctx);
// Once per start, before the window's first command; answers the lines of the work left
// waiting that is still not finished.
std::expected<std::vector<std::string>, VorleHomeError> startup_work(VorleHomeContext& ctx);

// Renames an own vorle and its folder; answers a warning when only the new bookmark failed.
std::expected<std::optional<std::string>, VorleHomeError> rename_work(
    VorleHomeContext& ctx, const VorleId& id, const std::string& current_name,
    const std::filesystem::path& current_folder, const std::string& new_name);

}  // namespace brennoak::core
