// The page commands of receiving: pausing, resuming and forgetting a received vorle, the
// received list, the receiver's name, the contents of a received vorle and what to get, and the
// one-off report that tells an owner of a pause or a forget. Each runs as a task on the
// application's runtime; its file, database and key-store steps run on the blocking pool. A
// command answers its JSON result or one sentence the page shows unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/receiving/mod.h"
#include "core/report/report.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace brennoak::app::receiving {

using Answer = std::expected<nlohmann::json, std::string>;

inline constexpr const char* kNotReceived = "This vorle is not received here any more.";
inline constexpr const char* kNotReceivedLower = "this vorle is not received here any more";
inline constexpr const char* kNameRule = "A name is at most 40 characters, with no invisible ones.";
inline constexpr const char* kChoiceRefused = "That choice cannot be saved. Choose again.";

runtime::Task<Answer> pause_received(shell::App& app, std::string vorle_id);
runtime::Task<Answer> resume_received(shell::App& app, std::string vorle_id);
runtime::Task<Answer> forget_received_vorle(shell::App& app, std::string vorle_id);
runtime::Task<Answer> received(shell::App& app);
runtime::Task<Answer> receiver_name(shell::App& app);
runtime::Task<Answer> set_receiver_name(shell::App& app, std::string name);
runtime::Task<Answer> received_contents(shell::App& app, std::string vorle_id,
                                        std::optional<std::string> folder);
runtime::Task<Answer> choose_what_to_get(shell::App& app, std::string vorle_id,
                                         std::vector<std::string> left_out);

// Tells the owner of a pause or a forget, within 3 s once its endpoint is bound; every failure
// ends it quietly.
runtime::Task<void> send_owner_report(shell::App& app, core::VorleId id, core::ReportState state);

}  // namespace brennoak::app::receiving
