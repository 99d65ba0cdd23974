// brennoak-probe vorle remove|new-link|finish, drive add|list|remove|clear, bytes-under,
// folder-name and free-folder-name: a vorle's life and the copies onto its folder as the
// window commands run them, on a real data folder and the Secret Service.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/drive/copy.h"
#include "core/drive_marker/drive_marker.h"
#include "core/lock_file/lock_file.h"
#include "core/locks/locks.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/open.h"
#include "core/vorle_home/vorle_home.h"
#include "core/vorle_life/vorle_life.h"
#include "tools/probe/probe.h"

namespace {

namespace fs = std::filesystem;
using namespace brennoak::core;

// Both usage texts serve twice: the handlers print them on a bad command line, and the
// registrations at the end of the file hand them to the command list.
constexpr const char* kVorleUsage =
    "vorle remove DATA_DIR VORLE_HEX | new-link DATA_DIR VORLE_HEX | finish DATA_DIR";
constexpr const char* kDriveUsage =
    "drive add FOLDER ROOM [--replace] [--taken NAME]... -- PATH... | list FOLDER | "
    "remove FOLDER NAME | clear FOLDER";

// The desktop's hook does nothing here: no bookmarks, no disk image.
std::optional<std::string> no_hook(const store::OwnedVorle&) { return std::nullopt; }

// The vorle's sharing lock as the window's remove and new-link commands hold it: tried once more
// after 50 ms, then VorleInUse with the vorle's name.
std::expected<LockFile, LockError> sharing_lock(const fs::path& data_dir, store::StateStore& store,
                                                const VorleId& id) {
  // A failed read and a missing row are no errors here. The name only serves the lock's message,
  // so the id in hex stands in for it.
  auto row = store.owned_vorle(id);
  return share_lock(data_dir, id, row && *row ? (*row)->name : id.to_hex());
}

// Checks the whole command line before it opens the database or the secret store, so a mistyped
// command touches neither. Only finish runs without an id, and it returns before the code that
// reads *id.
int vorle(std::span<const std::string> args) {
  if (args.size() < 2) return probe::usage(kVorleUsage);
  const std::string& verb = args[0];
  const fs::path data_dir = args[1];
  std::optional<VorleId> id;
  if (verb == "remove" || verb == "new-link") {
    if (args.size() != 3) return probe::usage(kVorleUsage);
    id = VorleId::from_hex(args[2]);
    if (!id) return probe::fail("not a vorle id: " + args[2]);
  } else if (verb != "finish" || args.size() != 2) {
    return probe::usage(kVorleUsage);
  }
  auto opened = store::open_state_database(data_dir);
  if (!opened) return probe::fail(opened.error().message());
  store::StateStore& store = **opened;
  auto secrets = open_secret_store(SecretBackend::secret_service());
  if (!secrets) return probe::fail(secrets.error().message());

  // Works on all old links and takes no sharing lock here. Retiring starts only when finishing has
  // succeeded as a whole.
  if (verb == "finish") {
    auto finished = finish_old_links(store, **secrets, data_dir, no_hook);
    if (!finished) return probe::fail(finished.error().message());
    auto retired = retire_old_links(store, **secrets, data_dir);
    if (!retired) return probe::fail(retired.error().message());
    // Both calls give back pairs of a name and its error. These are printed as results and leave
    // the status at 0; only a call that fails as a whole gives 1.
    for (const auto* list : {&*finished, &*retired}) {
      for (const auto& [name, error] : *list) std::printf("%s: %s\n", name.c_str(), error.message().c_str());
    }
    return 0;
  }
  // Taken before either change and kept in a local until the function returns, so it covers all of
  // remove_vorle or change_link.
  auto lock = sharing_lock(data_dir, store, *id);
  if (!lock) return probe::fail(lock.error().message());
  if (verb == "remove") {
    auto r = remove_vorle(store, **secrets, data_dir, *id, no_hook);
    if (!r) return probe::fail(r.error().message());
    return 0;
  }
  auto r = change_link(store, **secrets, data_dir, *id);
  if (!r) return probe::fail(r.error().message());
  // The id comes from the row that change_link returned, not from the command line.
  std::printf("%s\n", r->row.vorle_id.to_hex().c_str());
  return 0;
}

// Each verb is matched together with its number of arguments, so a known verb with too few or too
// many words falls through to the usage line at the end.
int drive(std::span<const std::string> args) {
  if (args.size() < 2) return probe::usage(kDriveUsage);
  const std::string& verb = args[0];
  const fs::path folder = args[1];
  if (verb == "add") {
    if (args.size() < 3) return probe::usage(kDriveUsage);
    std::uint64_t room = 0;
    try {
      std::size_t used = 0;
      room = std::stoull(args[2], &used);
      // stoull stops at the first character that is no digit, so the count it used must cover the
      // whole word: "12k" uses 2 of 3 characters and is refused. An empty or too large number
      // throws and ends in the same usage message.
      if (used != args[2].size()) return probe::usage(kDriveUsage);
    } catch (...) {
      return probe::usage(kDriveUsage);
    }
    bool replace = false;
    std::vector<std::string> taken;
    std::vector<fs::path> paths;
    std::size_t i = 3;
    // Options end at the first "--" that is not itself the word after --taken. Everything behind
    // it is a path, even when it begins with dashes.
    for (; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == "--replace") {
        replace = true;
      } else if (args[i] == "--taken" && i + 1 < args.size()) {
        taken.push_back(args[++i]);
      } else {
        return probe::usage(kDriveUsage);
      }
    }
    // Reaching the end means no "--" was given. Otherwise i stands on it and the next loop steps
    // over it first.
    if (i == args.size()) return probe::usage(kDriveUsage);
    for (++i; i < args.size(); ++i) paths.emplace_back(args[i]);
    // Progress goes to standard error, so that standard output holds nothing but the final names,
    // one on each line.
    auto finals = add_to_drive(folder, room, taken, paths, replace, [](std::uint64_t done, std::uint64_t total) {
      std::fprintf(stderr, "%llu/%llu\n", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total));
    });
    if (!finals) return probe::fail(finals.error().message());
    for (const auto& name : *finals) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (verb == "list" && args.size() == 2) {
    auto entries = list_vorle_entries(folder);
    if (!entries) return probe::fail(entries.error().message());
    for (const auto& e : *entries) {
      // One entry on each line, with tabs between name, size in bytes and kind.
      std::printf("%s\t%llu\t%s\n", e.name.c_str(), static_cast<unsigned long long>(e.size),
                  e.is_dir ? "dir" : "file");
    }
    return 0;
  }
  if (verb == "remove" && args.size() == 3) {
    auto r = remove_named_entry(folder, args[2]);
    if (!r) return probe::fail(r.error().message());
    return 0;
  }
  if (verb == "clear" && args.size() == 2) {
    clear_cut_short_copies(folder);
    return 0;
  }
  return probe::usage(kDriveUsage);
}

int bytes_under_command(std::span<const std::string> args) {
  if (args.size() != 1) return probe::usage("bytes-under PATH");
  auto r = bytes_under(args[0]);
  if (!r) return probe::fail(r.error().message());
  std::printf("%llu\n", static_cast<unsigned long long>(*r));
  return 0;
}

int folder_name(std::span<const std::string> args) {
  if (args.size() != 1) return probe::usage("folder-name NAME");
  std::printf("%s\n", vorle_folder_name(args[0]).c_str());
  return 0;
}

int free_folder_name_command(std::span<const std::string> args) {
  if (args.size() != 2) return probe::usage("free-folder-name FOLDER NAME");
  const fs::path folder = args[0];
  std::printf("%s\n", free_folder_name(folder, args[1]).c_str());
  return 0;
}

probe::Registration vorle_reg{"vorle", kVorleUsage, vorle};
probe::Registration drive_reg{"drive", kDriveUsage, drive};
// For the commands below, the usage text is written both here and in the handler, so a change to
// one has to be made in the other too.
probe::Registration bytes_under_reg{"bytes-under", "bytes-under PATH", bytes_under_command};
probe::Registration folder_name_reg{"folder-name", "folder-name NAME", folder_name};
probe::Registration free_folder_name_reg{"free-folder-name", "free-folder-name FOLDER NAME",
                                         free_folder_name_command};

}  // namespace
