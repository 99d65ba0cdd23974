// Renaming a vorle together with its folder, and moving the first vorle's folder (the Brennoak
// folder itself, in the older layout) into a folder of its own inside it.
#include <sys/stat.h>

#include <cerrno>

#include "app/busy/busy.h"
#include "app/commands/vorle_commands.h"
#include "app/drive/drive.h"
#include "app/drive/folder_name.h"
#include "app/seams/seams.h"
#include "app/state/state.h"
#include "core/download/saved_names/saved_names.h"
#include "core/vorle_home/vorle_home.h"

namespace brennoak::app::commands {

namespace fs = std::filesystem;

namespace {

bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// What the core's home-folder work asks of the application.
class AppNeighbours final : public core::VorleHomeNeighbours {
 public:
  AppNeighbours(const Services& services, core::store::StateStore& store, fs::path data)
      : services_(services), store_(store), data_(std::move(data)) {}

  std::optional<std::string> savable_name(const std::string& name, bool windows) override {
    auto saved = core::download::savable_name(name, windows);
    if (saved == name) return std::nullopt;
    return saved;
  }
  std::expected<core::ReceivePlan, std::string> prepare_folder_receive(
      const fs::path&, const core::Manifest&,
      const std::optional<std::vector<core::store::DownloadedFile>>&) override {
    return std::unexpected(std::string("receiving is not part of this build yet"));
  }
  std::map<std::string, std::uint64_t> match_listing_entries(const core::ReceivePlan&,
                                                             const core::Manifest&) override {
    return {};
  }
  std::expected<fs::path, std::string> drive_root() override {
    return words_of(drive::drive_root());
  }
  std::expected<fs::path, std::string> make_drive_root(const fs::path& home, const fs::path& folder,
                                                       const std::string& name) override {
    return words_of(drive::make_drive_root(home, folder, name));
  }
  std::expected<void, std::string> add_bookmarks(const fs::path& folder,
                                                 const std::string& name) override {
    return words_of(drive::add_bookmarks(folder, name));
  }
  std::expected<void, std::string> remove_bookmarks(const fs::path& folder) override {
    return words_of(drive::remove_bookmarks(folder));
  }
  void set_drive_icon(const fs::path& folder) override { drive::set_drive_icon(folder); }
  // The key steps belong to the start-up work, which the window's rename never runs.
  std::expected<std::shared_ptr<core::SecretStore>, core::KeyError> open_keys() override {
    return std::unexpected(core::KeyError(core::KeyError::NoHome{}));
  }
  std::expected<core::SecretBackend, core::KeyError> check_key_place() override {
    return core::SecretBackend{};
  }
  void remember_local_network_step() override {}
  void drop_old_key_copies() override {}
  // A link at the name takes the name too: nothing is followed.
  bool other_name_in_the_way(const fs::path& parent, const std::string& current,
                             const std::string& wanted) override {
    if (wanted == current) return false;
    return lexists(parent / wanted);
  }
  void finish_waiting_work() override {}

 private:
  template <class T>
  static std::expected<T, std::string> words_of(std::expected<T, AppError> r) {
    if (!r) return std::unexpected(words::window_text_for_error(r.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  const Services& services_;
  core::store::StateStore& store_;
  fs::path data_;
};

AppError home_error(const core::VorleHomeError& e) {
  if (auto* s = e.get<core::store::StoreError>()) return AppError::from(*s);
  if (auto* s = e.get<core::SecretStoreError>()) return AppError::from(*s);
  if (auto* k = e.get<core::KeyError>()) return AppError::from(*k);
  if (auto* l = e.get<core::LockError>()) {
    if (auto* st = l->get<core::LockError::Store>()) return AppError::from(st->error);
  }
  return plain_error(e);
}

// Puts the first vorle's folder back as the Brennoak folder after a failed move: the folder
// made to hold it goes (only when empty), then the set-aside folder takes its old name.
void move_back(const fs::path& home, const fs::path& moving, const std::optional<fs::path>& moved) {
  if (moved && ::rename(moved->c_str(), moving.c_str()) != 0) return;
  if (::rmdir(home.c_str()) != 0 && errno != ENOENT) return;
  (void)::rename(moving.c_str(), home.c_str());
}

std::expected<void, AppError> move_vorle_folder(const fs::path& data, core::store::StateStore& store,
                                                const core::store::OwnedVorle& row) {
  auto lock = take_sharing_lock(data, row.vorle_id, row.name);
  if (!lock) return std::unexpected(lock.error());
  std::string name = drive::vorle_folder_name(row.name);
  const fs::path& old = row.root_path;
  auto put_back = [&](AppError e) -> std::expected<void, AppError> {
    drive::set_drive_icon(old);
    (void)drive::add_bookmarks(old, row.name);
    return std::unexpected(std::move(e));
  };
  auto home = drive::drive_root();
  if (!home) return put_back(home.error());
  fs::path place = old;
  bool moved = false;
  fs::path moving = home->parent_path() / core::kMovingFolderName;
  if (old == *home) {
    if (auto r = drive::remove_bookmarks(old); !r) return put_back(r.error());
    struct stat st {};
    if (::stat(moving.c_str(), &st) == 0) {
      return put_back(AppError("cannot move " + home->string() + " into itself: " +
                               moving.string() +
                               " is in the way; move it elsewhere and try again"));
    }
    if (::rename(home->c_str(), moving.c_str()) != 0) {
      return put_back(AppError::io(
          "cannot move " + home->string() + ": if a file in it is open, close it and try again",
          std::error_code(errno, std::generic_category())));
    }
    auto made = drive::make_drive_root(*home, moving, name);
    if (!made) {
      move_back(*home, moving, std::nullopt);
      return put_back(made.error());
    }
    place = *made;
    moved = true;
  }
  if (auto r = store.set_root_path(row.vorle_id, place); !r) {
    if (moved) {
      move_back(*home, moving, place);
      return put_back(AppError::from(r.error()));
    }
    return std::unexpected(AppError::from(r.error()));
  }
  drive::set_drive_icon(place);
  if (auto r = drive::add_bookmarks(place, row.name); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

runtime::Task<std::expected<void, std::string>> move_first_vorle_in(shell::App& app) {
  auto& st = app.state<state::AppState>();
  auto store = st.store;
  fs::path data = st.data_folder;
  auto find = [store]() -> std::expected<std::optional<core::store::OwnedVorle>, AppError> {
    auto home = drive::drive_root();
    if (!home) return std::unexpected(home.error());
    auto own = state::list_own_vorles(*store);
    if (!own) return std::unexpected(own.error());
    for (auto& r : *own) {
      if (r.root_path == *home) return std::optional<core::store::OwnedVorle>(std::move(r));
    }
    return std::optional<core::store::OwnedVorle>();
  };
  auto first = co_await blocking_step(app.runtime(), std::move(find));
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return std::expected<void, std::string>{};
  auto id = (*first)->vorle_id;
  auto taking = busy::begin_busy(app, id, busy::kMovingIn);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error());
  auto job = [store, data, row = **first] { return move_vorle_folder(data, *store, row); };
  auto moved = co_await blocking_step(app.runtime(), std::move(job));
  auto ending = busy::end_busy(app, id);
  co_await std::move(ending);
  app.emit("mount-changed", nullptr);
  co_return moved;
}

runtime::Task<Answer> rename(shell::App& app, const Args& args) {
  auto id = args.vorle_id();
  if (!id) co_return std::unexpected(id.error());
  auto name = args.string("name");
  if (!name) co_return std::unexpected(name.error());
  auto st = app.try_state<state::AppState>();
  if (!st) co_return std::unexpected(args.missing_state("state"));
  auto moving = move_first_vorle_in(app);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(moved.error());
  auto row = co_await state::core_blocking_vorle(app.runtime(), *st, *id);
  if (!row) co_return std::unexpected(words::window_text_for_error(row.error()));
  auto taking = busy::begin_busy(app, *id, busy::kRenaming);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error());
  auto services = app.try_state<Services>();
  auto store = st->store;
  fs::path data = st->data_folder;
  auto job = [services, store, data, r = *row,
              wanted = *name]() -> std::expected<std::optional<std::string>, AppError> {
    AppNeighbours neighbours(*services, *store, data);
    core::VorleHomeContext ctx{data, *store, neighbours};
    auto done = core::rename_work(ctx, r.vorle_id, r.name, r.root_path, wanted);
    if (!done) return std::unexpected(home_error(done.error()));
    return *done;
  };
  auto renamed = co_await blocking_step(app.runtime(), std::move(job));
  auto ending = busy::end_busy(app, *id);
  co_await std::move(ending);
  app.emit("vorles-changed", nullptr);
  app.emit("mount-changed", nullptr);
  app.emit("sharing-changed", nullptr);
  auto refreshing = refresh_tray(app);
  co_await std::move(refreshing);
  if (!renamed) co_return std::unexpected(renamed.error());
  show_not_a_drive_problem(app, *id, *renamed);
  co_return Json(nullptr);
}

}  // namespace brennoak::app::commands
