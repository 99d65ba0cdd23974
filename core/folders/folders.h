// The folder rules: which places a vorle, a linked entry or a receive folder may take, checked
// against the data folder, this program's vorles, their linked entries and the received vorles'
// folders, at the moment a place is chosen; and a vorle's places (`vorle_roots`) with where a
// manifest path lies among them. Everything but path_under_root reads the database and the file
// system: call on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/errors/receive_errors.h"
#include "core/ids/ids.h"
#include "core/paths/paths.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core {

struct LinkError {
  struct NotAbsolute {
    std::filesystem::path path;
  };
  struct SymbolicLink {
    std::filesystem::path path;
  };
  struct NotFileOrFolder {
    std::filesystem::path path;
  };
  struct BadName {
    std::filesystem::path path;
  };
  struct Overlaps {
    std::filesystem::path path;
    std::string relation;
    std::string other;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Store {
    store::StoreError error;
  };
  std::variant<NotAbsolute, SymbolicLink, NotFileOrFolder, BadName, Overlaps, Io, Store> value;

  template <class V>
    requires std::is_constructible_v<decltype(value), V>
  LinkError(V v) : value(std::move(v)) {}                         // NOLINT
  LinkError(store::StoreError e) : value(Store{std::move(e)}) {}  // NOLINT

  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  std::string message() const;
  std::optional<std::string> cause() const;
};

struct FolderError {
  struct Taken {
    std::filesystem::path path;
    std::string relation;
    std::string what;
  };
  struct Shared {
    std::filesystem::path path;
    std::string relation;
    std::string what;
    std::string why;
  };
  struct Store {
    store::StoreError error;
  };
  std::variant<Taken, Shared, Store> value;

  template <class V>
    requires std::is_constructible_v<decltype(value), V>
  FolderError(V v) : value(std::move(v)) {}                         // NOLINT
  FolderError(store::StoreError e) : value(Store{std::move(e)}) {}  // NOLINT

  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  std::string message() const;
  std::optional<std::string> cause() const;
};

// One place of an owned vorle: its own folder (no name, no disk) or a linked entry.
struct VorleRoot {
  std::optional<std::uint64_t> disk;
  std::filesystem::path path;
  std::optional<std::string> name;
  bool is_dir = true;
  bool operator==(const VorleRoot&) const = default;
};

struct VorleRoots {
  VorleRoot own;
  std::vector<VorleRoot> linked;  // by name, as the database lists them
};

// The vorle's own folder and linked entries as the database records them; nothing on the disk
// is read. No live row is VorleNotFound.
std::expected<VorleRoots, store::StoreError> vorle_roots(store::StateStore& store,
                                                         const VorleId& id);

// Where a file of the vorle's manifests lies: under the linked entry its first component names
// (byte for byte), else under the own folder. Pure.
std::filesystem::path path_under_root(const VorleRoots& roots, const std::string& manifest_path);
// The same as text, for a caller that only hands it to the system (no path parsed).
std::string path_text_under_root(const VorleRoots& roots, std::string_view manifest_path);

// The data folder, then this program's owned vorles (live, then being removed) with their
// folders and disk images, leaving out one vorle when asked.
std::expected<std::vector<TakenPlace>, store::StoreError> taken_places(
    store::StateStore& store, const std::filesystem::path& data_dir,
    const std::optional<VorleId>& leave_out);

// The linked entry that sharing `path` where it is gives the vorle, with its name made unique in
// the vorle; `accepted` are the entries accepted earlier in the same command.
std::expected<store::LinkedEntry, LinkError> check_new_paths(
    store::StateStore& store, const VorleId& id, const std::filesystem::path& data_dir,
    const std::vector<store::LinkedEntry>& accepted, const std::filesystem::path& path,
    std::uint64_t now_ms);

// A new vorle's folder must not meet the data folder or this program's vorles.
std::expected<void, FolderError> check_folder_free(store::StateStore& store,
                                                   const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& path);

// A received vorle's folder: free, not where anything is shared, and not another received
// vorle's folder (its own earlier folder does not count).
std::expected<void, FolderError> check_receive_folder(store::StateStore& store,
                                                      const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& path,
                                                      const VorleId& id);

// Whether this device may receive the vorle: not one it owns (also while being removed), not
// one whose link it replaced, not one the window already receives. `by_cli` is true only when
// the companion program asks. Refusals are ReceiveError's OwnVorle, RetiredVorle,
// AlreadyReceived and ReceivedByApp; a database failure is its Store.
std::expected<void, ReceiveError> check_link_vorle(store::StateStore& store, const VorleId& id,
                                                     bool by_cli);

}  // namespace brennoak::core
