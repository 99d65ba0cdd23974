// The migration steps of `state.sqlite` and the loop that applies them. Step i takes a database
// from `user_version` i to i + 1. Runs on the caller's thread, on a connection nobody else uses.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>

#include "core/store/sqlite/state_store.h"
#include "core/store/sqlite/store_error.h"

namespace brennoak::core::store {

inline constexpr std::int64_t kSchemaVersion = 23;

// The scripts in order; exactly kSchemaVersion of them.
std::span<const char* const> migration_steps();

// Brings the schema up to kSchemaVersion one step at a time, each step in its own immediate
// transaction that reads `user_version` only once it holds the write lock, so two processes
// never apply a step twice. Also sets the busy time-out and switches foreign keys on.
StoreResult<void> migrate_state_database(sqlite3* db);

}  // namespace brennoak::core::store
