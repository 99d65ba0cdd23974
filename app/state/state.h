// AppState: the one shared object of the application (data folder, state database, disk
// turn-taker, local-network switch, serving slots, running copies and three flags), and the
// lookups of own vorles. Database calls run on the blocking pool (or, for find_owned_vorle, on
// the calling thread). `serving` is taken before `copies`; a displaced serving is stopped only
// after `serving` is released. Any thread.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/errors/app_error.h"
#include "app/seams/seams.h"
#include "core/disk/disks.h"
#include "core/disk/turns/turns.h"
#include "core/ids/ids.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/runtime.h"

namespace brennoak::app::state {

struct ServingSlot {
  struct Off {};
  struct Starting {};
  struct On {
    std::shared_ptr<RunningServing> serving;
  };
  struct Failed {
    std::string text;
  };
  struct Busy {
    std::string text;  // "Removing…", "Renaming…", ...
  };
  std::variant<Off, Starting, On, Failed, Busy> value;

  // "off", "starting", "on", "failed", "busy".
  std::string word() const;
};

// A one-value watch of a bool: subscribers see every send.
class BoolWatch {
 public:
  explicit BoolWatch(bool value) : value_(value) {}
  void send(bool value);
  bool get() const;
  std::uint64_t version() const;

 private:
  mutable std::mutex mu_;
  bool value_;
  std::uint64_t version_ = 0;
};

class AppState {
 public:
  static constexpr const char* kShellName = "brennoak_app::state::AppState";

  AppState(std::filesystem::path data_folder, std::shared_ptr<core::store::StateStore> store,
           std::shared_ptr<core::disk::DiskTurns> disk_turns, bool keys_in_protected_keychain);

  const std::filesystem::path data_folder;
  const std::shared_ptr<core::store::StateStore> store;
  const std::shared_ptr<core::disk::DiskTurns> disk_turns;
  // The disks' figures for room checks; tests put made-up disks here before any command runs.
  std::shared_ptr<core::disk::Disks> disks;
  BoolWatch local_network{true};
  // Held for map operations only, never across a wait.
  std::mutex serving_mu;
  std::unordered_map<core::VorleId, ServingSlot> serving;
  std::mutex copies_mu;
  std::unordered_set<core::VorleId> copies;
  const bool keys_in_protected_keychain;
  std::atomic<bool> local_network_step_shown{false};
  std::atomic<bool> moving_keys{false};
};

inline constexpr const char* kVorleGone = "that vorle is not on this device any more";

// The own vorles of this program (kind app), oldest first.
std::expected<std::vector<core::store::OwnedVorle>, AppError> list_own_vorles(
    core::store::StateStore& store);
runtime::Task<std::expected<std::vector<core::store::OwnedVorle>, AppError>> core_blocking(
    runtime::Runtime& rt, AppState& state);
std::expected<core::store::OwnedVorle, AppError> find_owned_vorle(core::store::StateStore& store,
                                                                 const core::VorleId& id);
runtime::Task<std::expected<core::store::OwnedVorle, AppError>> core_blocking_vorle(
    runtime::Runtime& rt, AppState& state, core::VorleId id);
runtime::Task<std::expected<void, AppError>> core_blocking_sharing(runtime::Runtime& rt,
                                                                  AppState& state,
                                                                  core::VorleId id, bool wanted);

// With `serving` locked: the vorle's readers now (0 unless On).
std::uint64_t hold_vorle_entry(const std::unordered_map<core::VorleId, ServingSlot>& serving,
                               const core::VorleId& id);
// With `serving` locked: whether the slot is On or Starting.
bool vorle_entry_state(const std::unordered_map<core::VorleId, ServingSlot>& serving,
                       const core::VorleId& id);

// A copy onto a vorle, registered for its whole run; refused while one runs.
class CopyRegistration {
 public:
  CopyRegistration(AppState& state, core::VorleId id) : state_(&state), id_(id) {}
  CopyRegistration(CopyRegistration&& o) noexcept : state_(o.state_), id_(o.id_) { o.state_ = nullptr; }
  CopyRegistration(const CopyRegistration&) = delete;
  ~CopyRegistration();

 private:
  AppState* state_;
  core::VorleId id_;
};
std::expected<CopyRegistration, std::string> begin_copy(AppState& state, const core::VorleId& id);

}  // namespace brennoak::app::state
