#include "core/store/sqlite/store_error.h"

#include <fmt/format.h>

#include "platform/encoding/compact.h"

namespace brennoak::core::store {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is invalid. `*prefix`
// receives how many bytes form the longest start of a valid sequence (at least 1), which is what
// one replacement character stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t* prefix) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *prefix = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    unsigned char d = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    *prefix = i + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return encoding::is_utf8(text); }

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t prefix;
    std::size_t n = utf8_sequence(text.substr(i), &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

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
          return fmt::format("seq {} is not newer than {}, the one already stored", v.seq,
                             v.stored);
        } else if constexpr (std::is_same_v<V, SeqOutOfRange>) {
          return fmt::format("seq {} is too large to store", v.value);
        } else if constexpr (std::is_same_v<V, TimeOutOfRange>) {
          return fmt::format("time {} ms is too large to store", v.value);
        } else if constexpr (std::is_same_v<V, ValueOutOfRange>) {
          return fmt::format("{} {} is too large to store", v.name, v.value);
        } else if constexpr (std::is_same_v<V, NonUtf8Path>) {
          return "path is not valid UTF-8: " + lossy_utf8(v.path);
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
          return "database error: " + v.failure.message;
        }
      },
      value);
}

std::optional<SqliteFailure> StoreError::source() const {
  if (auto s = get<Sqlite>()) return s->failure;
  return std::nullopt;
}

std::string StoreError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DeviceExists>) return "DeviceExists";
        if constexpr (std::is_same_v<V, VorleExists>) return "VorleExists";
        if constexpr (std::is_same_v<V, VorleNotFound>) return "VorleNotFound";
        if constexpr (std::is_same_v<V, LinkExists>) return fmt::format("LinkExists({:?})", v.name);
        if constexpr (std::is_same_v<V, LinkNotFound>) {
          return fmt::format("LinkNotFound({:?})", v.name);
        }
        if constexpr (std::is_same_v<V, NotNewer>) {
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
          return "NonUtf8Path(" + lossy_utf8(v.path) + ")";
        }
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
