// Opening the state database: makes the data folder private, opens (or creates) its
// `state.sqlite` in write-ahead-log mode, migrates it to the current schema and answers the one
// shared StateStore. Called once at start-up on the calling thread; blocks on the file system and
// on another process's write lock.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "core/store/sqlite/state_store.h"

namespace brennoak::core::store {

// The two ways opening fails; the keys layer carries them as its own `Io` and `Store`.
struct OpenError {
  // The data folder could not be made or given mode 0700.
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  std::variant<Io, StoreError> value;

  // "I/O error on {path}: {error}", or the store error's own message.
  std::string message() const;
};

std::expected<std::shared_ptr<StateStore>, OpenError> open_state_database(
    const std::filesystem::path& data_dir);

}  // namespace brennoak::core::store
