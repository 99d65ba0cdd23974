/*
 * Names the slots, keeps the watched bool, looks up the app's own vorles and registers running
 * copies. The Task functions put a shared pointer to the store into a job, run it on the blocking
 * pool and return failures of the pool and of the store alike as AppError. The two functions that
 * read the serving map take no lock, so their caller holds serving_mu; begin_copy and the
 * registration's destructor lock copies_mu themselves.
 */
#include "app/state/state.h"

#include <algorithm>

namespace brennoak::app::state {

std::string ServingSlot::word() const {
  // In the order of the variant's alternatives, since index() picks the word: Busy is the fifth,
  // so index 4 gives "busy". A new or moved alternative needs the same change here.
  static const char* words[] = {"off", "starting", "on", "failed", "busy"};
  return words[value.index()];
}

void BoolWatch::send(bool value) {
  std::lock_guard lock(mu_);
  value_ = value;
  // Counts up even when the value stays the same, so comparing versions shows a send that get()
  // would not.
  ++version_;
}
bool BoolWatch::get() const {
  std::lock_guard lock(mu_);
  return value_;
}
std::uint64_t BoolWatch::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

AppState::AppState(std::filesystem::path data_folder,
                   std::shared_ptr<core::store::StateStore> store,
                   std::shared_ptr<core::disk::DiskTurns> disk_turns,
                   bool keys_in_protected_keychain)
    : data_folder(std::move(data_folder)),
      store(std::move(store)),
      disk_turns(std::move(disk_turns)),
      disks(std::make_shared<core::disk::SystemDisks>()),
      keys_in_protected_keychain(keys_in_protected_keychain) {}

std::expected<std::vector<core::store::OwnedVorle>, AppError> list_own_vorles(
    core::store::StateStore& store) {
  auto rows = store.list_owned_vorles();
  if (!rows) return std::unexpected(AppError::from(rows.error()));
  std::vector<core::store::OwnedVorle> out;
  for (auto& r : *rows) {
    if (r.kind == core::store::OwningProgram::App) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Vorles created in the same millisecond are ordered by id, so the list comes out the same on
    // each call.
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
    return a.vorle_id < b.vorle_id;
  });
  return out;
}

namespace {
template <class T>
std::expected<T, AppError> lost(const runtime::BlockingError& e) {
  return std::unexpected(AppError(e.message()));
}
}  // namespace

runtime::Task<std::expected<std::vector<core::store::OwnedVorle>, AppError>> core_blocking(
    runtime::Runtime& rt, AppState& state) {
  // The job gets its own share of the store, so the store stays alive on the pool's thread
  // whatever happens to the caller.
  auto store = state.store;
  // Closures and tasks are built before the co_await: GCC 12 copies temporaries of a co_await
  // expression byte for byte.
  auto job = [store] { return list_own_vorles(*store); };
  auto r = co_await runtime::spawn_blocking(rt, std::move(job));
  // Two layers of result: an error here means the job itself gave no answer, while the lookup's
  // own error is inside *r and is passed on unchanged.
  if (!r) co_return lost<std::vector<core::store::OwnedVorle>>(r.error());
  co_return std::move(*r);
}

std::expected<core::store::OwnedVorle, AppError> find_owned_vorle(core::store::StateStore& store,
                                                                 const core::VorleId& id) {
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(AppError::from(row.error()));
  // A row that belongs to another program is answered just like a missing one.
  if (!*row || (*row)->kind != core::store::OwningProgram::App) {
    return std::unexpected(AppError(kVorleGone));
  }
  return std::move(**row);
}

runtime::Task<std::expected<core::store::OwnedVorle, AppError>> core_blocking_vorle(
    runtime::Runtime& rt, AppState& state, core::VorleId id) {
  auto store = state.store;
  auto job = [store, id] { return find_owned_vorle(*store, id); };
  auto r = co_await runtime::spawn_blocking(rt, std::move(job));
  if (!r) co_return lost<core::store::OwnedVorle>(r.error());
  co_return std::move(*r);
}

runtime::Task<std::expected<void, AppError>> core_blocking_sharing(runtime::Runtime& rt,
                                                                  AppState& state,
                                                                  core::VorleId id, bool wanted) {
  auto store = state.store;
  auto job = [store, id, wanted]() -> std::expected<void, AppError> {
        auto done = store->set_sharing_wanted(id, wanted);
        if (!done) return std::unexpected(AppError::from(done.error()));
        return {};
      };
  auto r = co_await runtime::spawn_blocking(rt, std::move(job));
  if (!r) co_return lost<void>(r.error());
  co_return std::move(*r);
}

std::uint64_t hold_vorle_entry(const std::unordered_map<core::VorleId, ServingSlot>& serving,
                               const core::VorleId& id) {
  auto it = serving.find(id);
  if (it == serving.end()) return 0;
  auto* on = std::get_if<ServingSlot::On>(&it->second.value);
  // An On slot may hold a null serving, which counts as no readers.
  if (!on || !on->serving) return 0;
  return on->serving->readers();
}

bool vorle_entry_state(const std::unordered_map<core::VorleId, ServingSlot>& serving,
                       const core::VorleId& id) {
  auto it = serving.find(id);
  if (it == serving.end()) return false;
  return std::holds_alternative<ServingSlot::On>(it->second.value) ||
         std::holds_alternative<ServingSlot::Starting>(it->second.value);
}

// Moving a registration empties the old one, so the id is erased once, by the last holder. The
// pointer is not owning: the AppState must outlive the registration.
CopyRegistration::~CopyRegistration() {
  if (!state_) return;
  std::lock_guard lock(state_->copies_mu);
  state_->copies.erase(id_);
}

std::expected<CopyRegistration, std::string> begin_copy(AppState& state, const core::VorleId& id) {
  std::lock_guard lock(state.copies_mu);
  // insert reports false when the id is already in the set, so check and registration are one step
  // under the lock.
  if (!state.copies.insert(id).second) return std::unexpected("Wait until the copy is done.");
  // The temporary is moved into the result and destroyed while copies_mu is still held. Its state
  // is null by then, so its destructor returns before locking; otherwise it would lock the same
  // mutex twice.
  return CopyRegistration(state, id);
}

}  // namespace brennoak::app::state
