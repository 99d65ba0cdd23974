// A blob's metadata record in the file-system store: complete (with where its data and outboard
// live) or partial (with its validated size once known). The stored form is what the blobs table
// holds, its inline locations carrying no bytes; the loaded form carries the inline bytes. This
// header gives the exact stored bytes, their reading, the merge of a new state into a recorded
// one and the text form for logs. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "blobs/store/fs/meta/error/actor_error.h"

namespace brennoak::blobs::fs {

using Bytes = std::vector<std::uint8_t>;

struct DataLocation {
  // In the inline-data table under the same hash; the loaded form carries the bytes.
  struct Inline {
    Bytes bytes;
    bool operator==(const Inline&) const = default;
  };
  // In the store's own <hex>.data.
  struct Owned {
    std::uint64_t size = 0;
    bool operator==(const Owned&) const = default;
  };
  // In files outside the store, each holding the whole blob; absolute UTF-8 paths.
  struct External {
    std::vector<std::string> paths;
    std::uint64_t size = 0;
    bool operator==(const External&) const = default;
  };
  std::variant<Inline, Owned, External> value;

  static DataLocation inline_bytes(Bytes bytes = {}) { return {Inline{std::move(bytes)}}; }
  static DataLocation owned(std::uint64_t size) { return {Owned{size}}; }
  static DataLocation external(std::vector<std::string> paths, std::uint64_t size) {
    return {External{std::move(paths), size}};
  }
  bool operator==(const DataLocation&) const = default;
};

struct OutboardLocation {
  struct Inline {
    Bytes bytes;
    bool operator==(const Inline&) const = default;
  };
  // In the store's own <hex>.obao4.
  struct Owned {
    bool operator==(const Owned&) const = default;
  };
  // At most one chunk group: the outboard is empty.
  struct NotNeeded {
    bool operator==(const NotNeeded&) const = default;
  };
  std::variant<Inline, Owned, NotNeeded> value;

  static OutboardLocation inline_bytes(Bytes bytes = {}) { return {Inline{std::move(bytes)}}; }
  static OutboardLocation owned() { return {Owned{}}; }
  static OutboardLocation not_needed() { return {NotNeeded{}}; }
  bool operator==(const OutboardLocation&) const = default;
};

struct EntryState {
  struct Complete {
    DataLocation data_location;
    OutboardLocation outboard_location;
    bool operator==(const Complete&) const = default;
  };
  struct Partial {
    // The validated size: known once the chunk holding the last byte has been verified.
    std::optional<std::uint64_t> size;
    bool operator==(const Partial&) const = default;
  };
  std::variant<Complete, Partial> value;

  static EntryState complete(DataLocation data, OutboardLocation outboard) {
    return {Complete{std::move(data), std::move(outboard)}};
  }
  static EntryState partial(std::optional<std::uint64_t> size) { return {Partial{size}}; }

  bool is_complete() const { return value.index() == 0; }
  const Complete* as_complete() const { return std::get_if<Complete>(&value); }
  const Partial* as_partial() const { return std::get_if<Partial>(&value); }
  bool operator==(const EntryState&) const = default;
};

struct EntryStateError {
  enum class Kind : std::uint8_t { Undecodable, PathNotUtf8 };
  Kind kind;
  std::string detail;
  // "undecodable entry state: {detail}" / "external path is not valid UTF-8: {detail}"
  std::string message() const;
};

// The stored value, built in place for up to 128 bytes.
class EncodedEntryState {
 public:
  std::span<const std::uint8_t> bytes() const {
    return heap_.empty() ? std::span<const std::uint8_t>(small_.data(), size_)
                         : std::span<const std::uint8_t>(heap_);
  }
  void push(std::uint8_t b);
  void varint(std::uint64_t v);
  void append(std::span<const std::uint8_t> b);

 private:
  std::array<std::uint8_t, 128> small_{};
  std::size_t size_ = 0;
  Bytes heap_;
};

// The value bytes of a state (inline bytes are not part of them). Fails only for an External
// path that is not valid UTF-8.
std::expected<EncodedEntryState, EntryStateError> entry_state_to_bytes(const EntryState& state);
// Reads a stored value; bytes after the state are ignored.
std::expected<EntryState, EntryStateError> entry_state_from_bytes(
    std::span<const std::uint8_t> bytes);

// The state to record when `incoming` is reported for a hash that has `old` recorded (both in
// stored form); Inconsistent when their sizes contradict.
std::expected<EntryState, meta::ActorError> entry_state_union(EntryState old, EntryState incoming);

// One line for logs, of a state in loaded form.
std::string entry_state_display(const EntryState& state);

// A loaded state taken apart: its stored form and the inline bytes it carried.
struct SplitEntryState {
  EntryState stored;
  std::optional<Bytes> inline_data;
  std::optional<Bytes> inline_outboard;
};
SplitEntryState split_entry_state(EntryState loaded);

}  // namespace brennoak::blobs::fs
