// Private: the version checks shared by the open and the migration loop.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>

#include "core/store/sqlite/state_store.h"

namespace brennoak::core::store {

StoreResult<std::int64_t> read_user_version(sqlite3* db);
// The error for a version no step of this program applies to (newer, or negative), else none.
std::optional<StoreError> refuse_version(std::int64_t version);

}  // namespace brennoak::core::store
