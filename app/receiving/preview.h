// The link preview: what a sharing link holds (the owner's current listing, fetched under a
// throwaway identity into a throwaway folder) and where it would land, with the receive folder
// proposed for it and what a download there would still write.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/receiving/commands.h"
#include "app/receiving/holder.h"
#include "app/receiving/words.h"
#include "core/blob/blob.h"
#include "core/download/folder/folder.h"
#include "core/manifest/manifest.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::app::receiving {

inline constexpr const char* kPreviewNetworkWords = "This computer's network could not be started. Check it, then try again.";
inline constexpr const char* kNoHomeWords = "Brennoak cannot find your home folder.";
inline constexpr const char* kOwnerAwayWords =
    "The sender's computer is off, or Brennoak is not open there. Try again when it is.";

struct ProposedFolder {
  std::filesystem::path folder;
  std::vector<SavedLine> saved_lines;
  std::uint64_t to_write = 0;
  bool existed = false;
  std::optional<NeedsMap> needs;  // only when it existed
  std::vector<core::download::PlaceState> states;  // of each listing entry there
};

// The receive folder a preview proposes and the plan of a receive there. Reads only. Blocking.
std::expected<ProposedFolder, core::DownloadError> propose_receive_folder(
    const std::filesystem::path& parent, const std::optional<std::filesystem::path>& earlier, bool parent_given,
    const core::Manifest& manifest, std::shared_ptr<const core::Cipher> cipher, core::store::StateStore& store,
    const core::VorleId& id);

// One entry of the preview's list as the page shows it, at the top or inside a folder.
nlohmann::ordered_json preview_entry_row(const core::download::TopEntry& entry);

// The folder name made from a vorle's name, numbered when the parent already holds it.
std::string receive_folder_name(const std::filesystem::path& parent, const std::string& vorle_name);

runtime::Task<Answer> preview_link(shell::App& app, std::string text, std::optional<std::string> parent);
// The folder the user picked, as text, or null.
runtime::Task<Answer> choose_folder(shell::App& app);
runtime::Task<Answer> open_received_folder(shell::App& app, std::string vorle_id);

}  // namespace brennoak::app::receiving
