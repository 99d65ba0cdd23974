/*
 * Turns a StoreError into text. The error holds one of several alternatives in value, and both
 * message and debug visit it and pick the branch for its type at compile time. message gives a
 * sentence for people, debug a compact form with the alternative's name and fields, and source
 * hands out the underlying SQLite failure if there is one. A new alternative needs a branch in
 * message and in debug.
 */
#include "core/store/sqlite/store_error.h"

#include <fmt/format.h>

#include "platform/encoding/compact.h"
#include "platform/encoding/utf8.h"

namespace brennoak::core::store {

bool is_valid_utf8(std::string_view text) { return encoding::is_utf8(text); }

// The last else is meant for Sqlite alone. An alternative without a branch of its own lands there
// too, and compiles only if it has a failure with a message.
std::string StoreError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DeviceExists>) {
          return "this device is already set up; its keys are never replaced";
        } else if constexpr (std::is_same_v<V, VorleExists>) {
          return "this vorle is already in the database";
        } else if constexpr (std::is_same_v<V, VorleNotFound>) {
          return "this vorle is not in the database";
        } else if constexpr (std::is_same_v<V, LinkExists>) {
          return fmt::format("the vorle already has an entry called {}", v.name);
        } else if constexpr (std::is_same_v<V, LinkNotFound>) {
          return fmt::format("the vorle has no linked entry called {}", v.name);
        } else if constexpr (std::is_same_v<V, NotNewer>) {
          // For seq 4 with 5 stored this reads "seq 4 is not newer than 5, the one already
          // stored".
          return fmt::format("seq {} is not newer than {}, the one already stored", v.seq,
                             v.stored);
        } else if constexpr (std::is_same_v<V, SeqOutOfRange>) {
          // Also used for a report counter that is too large, so the number shown need not be the
          // seq of a version.
          return fmt::format("seq {} is too large to store", v.value);
        } else if constexpr (std::is_same_v<V, TimeOutOfRange>) {
          return fmt::format("time {} ms is too large to store", v.value);
        } else if constexpr (std::is_same_v<V, ValueOutOfRange>) {
          return fmt::format("{} {} is too large to store", v.name, v.value);
        } else if constexpr (std::is_same_v<V, NonUtf8Path>) {
          // The path is by definition not valid UTF-8, so it is converted with losses to keep the
          // message itself valid text.
          return "path is not valid UTF-8: " + encoding::lossy_utf8(v.path);
        } else if constexpr (std::is_same_v<V, Inconsistent>) {
          return "inconsistent data: " + v.text;
        } else if constexpr (std::is_same_v<V, NewerDatabase>) {
          return fmt::format(
              "the database was made by a newer version of Brennoak (schema {}, this version "
              "knows up to {}); update Brennoak",
              v.found, v.supported);
        } else if constexpr (std::is_same_v<V, Corrupt>) {
          return "the database contains invalid data: " + v.text;
        } else {
          // Leaves out the SQLite result code; callers that need it get it from source or debug.
          return "database error: " + v.failure.message;
        }
      },
      value);
}

// Only the Sqlite alternative carries a failure. Corrupt and the others give nullopt, even though
// they too concern the database. The failure is returned as a copy and may outlive the error.
std::optional<SqliteFailure> StoreError::source() const {
  if (auto s = get<Sqlite>()) return s->failure;
  return std::nullopt;
}

// There is no final else here, so each alternative depends on its own branch to return a string.
std::string StoreError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DeviceExists>) return "DeviceExists";
        if constexpr (std::is_same_v<V, VorleExists>) return "VorleExists";
        if constexpr (std::is_same_v<V, VorleNotFound>) return "VorleNotFound";
        // The {:?} form quotes and escapes the name, so a name with spaces or quotes keeps clear
        // limits: the entry my file gives LinkExists("my file").
        if constexpr (std::is_same_v<V, LinkExists>) return fmt::format("LinkExists({:?})", v.name);
        if constexpr (std::is_same_v<V, LinkNotFound>) {
          return fmt::format("LinkNotFound({:?})", v.name);
        }
        if constexpr (std::is_same_v<V, NotNewer>) {
          // Doubled braces print as single ones: seq 4 against a stored 5 gives NotNewer { seq: 4,
          // stored: 5 }.
          return fmt::format("NotNewer {{ seq: {}, stored: {} }}", v.seq, v.stored);
        }
        if constexpr (std::is_same_v<V, SeqOutOfRange>) {
          return fmt::format("SeqOutOfRange({})", v.value);
        }
        if constexpr (std::is_same_v<V, TimeOutOfRange>) {
          return fmt::format("TimeOutOfRange({})", v.value);
        }
        if constexpr (std::is_same_v<V, ValueOutOfRange>) {
          return fmt::format("ValueOutOfRange({}, {})", v.name, v.value);
        }
        if constexpr (std::is_same_v<V, NonUtf8Path>) {
          // Converted with losses as in message, so two different paths can give the same text.
          return "NonUtf8Path(" + encoding::lossy_utf8(v.path) + ")";
        }
        // The text is joined as it stands, without the quotes and escapes that link names get.
        if constexpr (std::is_same_v<V, Inconsistent>) return "Inconsistent(" + v.text + ")";
        if constexpr (std::is_same_v<V, NewerDatabase>) {
          return fmt::format("NewerDatabase {{ found: {}, supported: {} }}", v.found, v.supported);
        }
        if constexpr (std::is_same_v<V, Corrupt>) return "Corrupt(" + v.text + ")";
        if constexpr (std::is_same_v<V, Sqlite>) {
          return fmt::format("Sqlite {{ code: {}, message: {} }}", v.failure.code,
                             v.failure.message);
        }
      },
      value);
}

}  // namespace brennoak::core::store
