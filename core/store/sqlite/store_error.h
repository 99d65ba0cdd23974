// StoreError: the one error of every state-database operation. Other core errors carry it
// unchanged and show its message. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brennoak::core::store {

// What SQLite (or the reading of one of its columns) reported.
struct SqliteFailure {
  int code = 0;  // extended result code
  std::string message;
};

struct StoreError {
  struct DeviceExists {};
  struct VorleExists {};
  struct VorleNotFound {};
  struct LinkExists {
    std::string name;
  };
  struct LinkNotFound {
    std::string name;
  };
  struct NotNewer {
    std::uint64_t seq = 0;
    std::uint64_t stored = 0;
  };
  struct SeqOutOfRange {
    std::uint64_t value = 0;
  };
  struct TimeOutOfRange {
    std::uint64_t value = 0;
  };
  struct ValueOutOfRange {
    std::string name;
    std::uint64_t value = 0;
  };
  // The path's bytes as given; shown lossily.
  struct NonUtf8Path {
    std::string path;
  };
  struct Inconsistent {
    std::string text;
  };
  struct NewerDatabase {
    std::int64_t found = 0;
    std::int64_t supported = 0;
  };
  struct Corrupt {
    std::string text;
  };
  struct Sqlite {
    SqliteFailure failure;
  };

  using Variant = std::variant<DeviceExists, VorleExists, VorleNotFound, LinkExists, LinkNotFound,
                               NotNewer, SeqOutOfRange, TimeOutOfRange, ValueOutOfRange,
                               NonUtf8Path, Inconsistent, NewerDatabase, Corrupt, Sqlite>;
  Variant value;

  template <class V>
  static constexpr bool is_alternative() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<V, std::variant_alternative_t<I, Variant>> || ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
  }

  template <class V>
  requires(is_alternative<std::decay_t<V>>()) StoreError(V v)
      : value(std::move(v)) {}  // NOLINT: every variant converts implicitly

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  // The system's words for the error.
  std::string message() const;
  // The underlying cause: SQLite's failure for `Sqlite`, none for every other variant.
  std::optional<SqliteFailure> source() const;
  // Variant and field names, for debugging output.
  std::string debug() const;

  static StoreError inconsistent(std::string_view text) { return Inconsistent{std::string(text)}; }
  static StoreError corrupt(std::string text) { return Corrupt{std::move(text)}; }
};

// The fixed texts of `Inconsistent`.
namespace inconsistent {
inline constexpr std::string_view kDriveLetter = "a drive letter must be A to Z";
inline constexpr std::string_view kRecordOfAnotherVorle = "record belongs to another vorle";
inline constexpr std::string_view kSignedKeepsRecord =
    "a vorle that has signed must keep its latest record";
inline constexpr std::string_view kRecordSeqDiffers = "record seq differs from last_signed_seq";
inline constexpr std::string_view kOnlyRemovingDeleted =
    "only a vorle marked as being removed is deleted";
inline constexpr std::string_view kNewLinkNewId = "a new link is a new vorle id";
inline constexpr std::string_view kLinkNameOneComponent =
    "a linked entry's name is one path component";
inline constexpr std::string_view kLinkPathAbsolute = "a linked entry's path is absolute";
inline constexpr std::string_view kClaimNamesDisk = "a claim names its disk";
inline constexpr std::string_view kNeverAccepted =
    "a download completed for a record that was never accepted";
inline constexpr std::string_view kOnlyForgettingForgotten =
    "only a received vorle marked as being forgotten is forgotten";
inline constexpr std::string_view kTwoFilesOnePlace = "two files recorded at one place";
inline constexpr std::string_view kLeftOutNotPlain = "a path left out is not a plain one";
inline constexpr std::string_view kPercentBelow100 = "a percent is below 100";
inline constexpr std::string_view kReaderNameRules = "a reader's name breaks the rules";
inline constexpr std::string_view kReceiverNameRule =
    "a name for senders is 1-40 characters, none invisible";
inline constexpr std::string_view kDeviceNotSetUp = "this device is not set up yet";
inline constexpr std::string_view kNotInKeychain =
    "the device's keys are not in the macOS keychain";
}  // namespace inconsistent

// UTF-8 helpers the store and its callers share.
bool is_valid_utf8(std::string_view text);

}  // namespace brennoak::core::store
