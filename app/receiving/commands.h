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

// Objects keep the order their keys were written in (the page reads some in a fixed order).
using Answer = std::expected<nlohmann::ordered_json, std::string>;

inline constexpr const char* kNotReceived = "This vorle is not received here any more.";
inline constexpr const char* kNotReceivedLower = "this vorle is not received here any more";
inline constexpr const char* kNameRule = "A name is at most 40 characters, with no invisible ones.";
inline constexpr const char* kChoiceRefused = "That choice cannot be saved. Choose again.";
inline constexpr const char* kNotALink =
    "That is not a Brennoak sharing link. Copy the whole link the sender sent.";
inline constexpr const char* kBeingAdded = "This vorle is being added already.";
inline constexpr const char* kLockHeldForAdd =
    "Another Brennoak program on this computer is getting this vorle right now. Close it, then try again.";
inline constexpr const char* kStillForgotten =
    "This vorle is still being forgotten. Restart Brennoak, then add it again.";
inline constexpr const char* kNotAdded = "It could not be added. Try again in a moment.";
inline constexpr const char* kChoiceNotSaved =
    "What not to get could not be saved, so the vorle was not added. Try again in a moment.";
inline constexpr const char* kChoiceHalfUndone =
    "What not to get could not be saved. Nothing is being got: use Forget this vorle\u2026, then add it again.";

runtime::Task<Answer> pause_received(shell::App& app, std::string vorle_id);
runtime::Task<Answer> resume_received(shell::App& app, std::string vorle_id);
runtime::Task<Answer> forget_received_vorle(shell::App& app, std::string vorle_id);
runtime::Task<Answer> received(shell::App& app);
runtime::Task<Answer> receiver_name(shell::App& app);
runtime::Task<Answer> set_receiver_name(shell::App& app, std::string name);
runtime::Task<Answer> received_contents(shell::App& app, std::string vorle_id,
                                        std::optional<std::string> folder);
// Answers the vorle id's hex once its runner is started.
runtime::Task<Answer> add_received(shell::App& app, std::string text, std::string folder, std::string name,
                                   std::vector<std::string> left_out);
runtime::Task<Answer> choose_what_to_get(shell::App& app, std::string vorle_id,
                                         std::vector<std::string> left_out);

// Tells the owner of a pause or a forget, within 3 s once its endpoint is bound; every failure
// ends it quietly.
runtime::Task<void> send_owner_report(shell::App& app, core::VorleId id, core::ReportState state);

}  // namespace brennoak::app::receiving
