/*
 * Encodes a blob's entry state to bytes and decodes it, merges two states for one entry, renders a
 * state as text, and separates inline contents from the state that is stored. The encoding is a
 * run of variant indexes and varints, so the writer and reader must agree on field order and on
 * the index of every alternative. Inline data and outboards are written as an index alone;
 * split_entry_state moves their bytes out so that they can be kept separately. Failures come back
 * as std::expected errors: EntryStateError for the byte format, meta::ActorError for states that
 * contradict each other.
 */
#include "blobs/store/fs/entry_state/entry_state.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "blobs/fingerprint/fingerprint.h"
#include "platform/encoding/compact.h"

namespace brennoak::blobs::fs {
namespace {

// Returns a bare std::unexpected, which converts to any std::expected with this error type, so
// each failed read can return it directly.
std::unexpected<EntryStateError> undecodable(const encoding::CompactError& e) {
  return std::unexpected(
      EntryStateError{EntryStateError::Kind::Undecodable, std::string(e.message())});
}

// A path's components as the platform compares them: the root, then the names, with repeated
// separators and "." steps (other than a leading one) left out.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's path, so they must not outlive it. For example, "/a//b/./c"
  // gives "/", "a", "b", "c", while "./a" keeps its leading "." and gives ".", "a".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    i = 1;
  }
  bool first = out.empty();
  // The bound includes path.size() because i may land there after a trailing separator; substr
  // then yields an empty part, which is dropped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || first)) out.push_back(part);
    first = false;
    i = j + 1;
  }
  return out;
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those of 0x80 and above, as in multi-byte UTF-8, pass
  // through unchanged instead of comparing as negative and being escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Two external locations are merged. Otherwise owned beats inline and inline beats external,
// whichever side it comes from, and the incoming value wins when both sides are of the same kind.
std::expected<DataLocation, meta::ActorError> union_data(DataLocation old, DataLocation incoming) {
  auto* old_ext = std::get_if<DataLocation::External>(&old.value);
  auto* new_ext = std::get_if<DataLocation::External>(&incoming.value);
  if (old_ext && new_ext) {
    if (old_ext->size != new_ext->size) {
      return std::unexpected(meta::ActorError::inconsistent("complete size mismatch " +
                                                            std::to_string(old_ext->size) + " " +
                                                            std::to_string(new_ext->size)));
    }
    // Old paths go in first. With the stable sort and std::unique keeping the first of equals, the
    // old spelling survives: old "/a//b" and incoming "/a/b" leave only "/a//b".
    std::vector<std::string> paths = std::move(old_ext->paths);
    paths.insert(paths.end(), std::make_move_iterator(new_ext->paths.begin()),
                 std::make_move_iterator(new_ext->paths.end()));
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return components(a) < components(b);
    });
    // std::unique only removes neighbours, so it must use the same component comparison as the
    // sort before it.
    paths.erase(std::unique(paths.begin(), paths.end(),
                            [](const std::string& a, const std::string& b) {
                              return components(a) == components(b);
                            }),
                paths.end());
    return DataLocation::external(std::move(paths), old_ext->size);
  }
  if (std::holds_alternative<DataLocation::Owned>(incoming.value)) return incoming;
  if (std::holds_alternative<DataLocation::Owned>(old.value)) return old;
  if (std::holds_alternative<DataLocation::Inline>(incoming.value)) return incoming;
  return old;
}

}  // namespace

std::string EntryStateError::message() const {
  switch (kind) {
    case Kind::Undecodable:
      return "undecodable entry state: " + detail;
    case Kind::PathNotUtf8:
      return "external path is not valid UTF-8: " + detail;
  }
  return detail;
}

// An empty heap_ means the bytes still live in small_. The first byte that does not fit copies all
// of small_ to the heap, and from then on size_ stops changing and heap_ holds the whole encoding.
void EncodedEntryState::push(std::uint8_t b) {
  if (heap_.empty() && size_ < small_.size()) {
    small_[size_++] = b;
    return;
  }
  if (heap_.empty()) heap_.assign(small_.begin(), small_.begin() + size_);
  heap_.push_back(b);
}

// Ten bytes are enough for a 64-bit value at seven bits per byte.
void EncodedEntryState::varint(std::uint64_t v) {
  std::array<std::uint8_t, 10> bytes{};
  append(std::span<const std::uint8_t>(bytes.data(), encoding::varint_bytes(v, bytes)));
}

void EncodedEntryState::append(std::span<const std::uint8_t> b) {
  for (auto x : b) push(x);
}

// A partial state of size 5 is written as index 1, flag 1, then 5; without a size it is index 1,
// flag 0. A path that is not UTF-8 abandons the whole encoding and returns that path in the error.
std::expected<EncodedEntryState, EntryStateError> entry_state_to_bytes(const EntryState& state) {
  EncodedEntryState out;
  out.varint(state.value.index());
  if (const auto* p = state.as_partial()) {
    if (p->size) {
      out.push(1);
      out.varint(*p->size);
    } else {
      out.push(0);
    }
    return out;
  }
  const auto& c = *state.as_complete();
  // Inline data adds nothing after this index, as neither branch below handles it.
  out.varint(c.data_location.value.index());
  if (const auto* o = std::get_if<DataLocation::Owned>(&c.data_location.value)) {
    out.varint(o->size);
  } else if (const auto* e = std::get_if<DataLocation::External>(&c.data_location.value)) {
    out.varint(e->paths.size());
    for (const auto& path : e->paths) {
      std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(path.data()),
                                      path.size());
      if (!encoding::is_utf8(b)) {
        return std::unexpected(EntryStateError{EntryStateError::Kind::PathNotUtf8, path});
      }
      // The length is in bytes and precedes the text, so paths need no terminator.
      out.varint(b.size());
      out.append(b);
    }
    out.varint(e->size);
  }
  out.varint(c.outboard_location.value.index());
  return out;
}

// Mirrors entry_state_to_bytes field by field. The indexes are literals here but come from the
// variants' own order there, so reordering the alternatives would break both new and already
// stored encodings.
std::expected<EntryState, EntryStateError> entry_state_from_bytes(
    std::span<const std::uint8_t> bytes) {
  encoding::CompactReader r(bytes);
  auto variant = r.variant(2);
  if (!variant) return undecodable(variant.error());
  if (*variant == 1) {
    auto present = r.option();
    if (!present) return undecodable(present.error());
    if (!*present) return EntryState::partial(std::nullopt);
    auto size = r.varint64();
    if (!size) return undecodable(size.error());
    return EntryState::partial(*size);
  }
  DataLocation data;
  auto data_variant = r.variant(3);
  if (!data_variant) return undecodable(data_variant.error());
  switch (*data_variant) {
    case 0:
      data = DataLocation::inline_bytes();
      break;
    case 1: {
      auto size = r.varint64();
      if (!size) return undecodable(size.error());
      data = DataLocation::owned(*size);
      break;
    }
    // Index 2, external: a path count, the paths, then the size.
    default: {
      auto count = r.varint64();
      if (!count) return undecodable(count.error());
      std::vector<std::string> paths;
      // The count is known before any path has been read, so the reservation goes through the
      // reader. It affects only capacity; the loop still expects every path and stops at the first
      // failed read.
      paths.reserve(r.reservable(*count, sizeof(std::string)));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto path = r.text();
        if (!path) return undecodable(path.error());
        paths.push_back(std::move(*path));
      }
      auto size = r.varint64();
      if (!size) return undecodable(size.error());
      data = DataLocation::external(std::move(paths), *size);
    }
  }
  auto outboard_variant = r.variant(3);
  if (!outboard_variant) return undecodable(outboard_variant.error());
  OutboardLocation outboard;
  switch (*outboard_variant) {
    case 0:
      outboard = OutboardLocation::inline_bytes();
      break;
    case 1:
      outboard = OutboardLocation::owned();
      break;
    default:
      outboard = OutboardLocation::not_needed();
  }
  return EntryState::complete(std::move(data), std::move(outboard));
}

// Sizes of two partial states must agree when both are known: 100 with 200 is an error, 100 with
// none keeps 100, and none with 100 takes the incoming state.
std::expected<EntryState, meta::ActorError> entry_state_union(EntryState old, EntryState incoming) {
  auto* old_partial = std::get_if<EntryState::Partial>(&old.value);
  auto* new_partial = std::get_if<EntryState::Partial>(&incoming.value);
  if (old_partial && new_partial) {
    if (old_partial->size) {
      if (new_partial->size && *new_partial->size != *old_partial->size) {
        return std::unexpected(meta::ActorError::inconsistent(
            "validated size mismatch " + std::to_string(*old_partial->size) + " " +
            std::to_string(*new_partial->size)));
      }
      return old;
    }
    return incoming;
  }
  if (old_partial) return incoming;  // a partial blob became complete
  if (new_partial) return old;       // a complete blob never goes back to partial
  auto& oc = std::get<EntryState::Complete>(old.value);
  auto& nc = std::get<EntryState::Complete>(incoming.value);
  auto data = union_data(std::move(oc.data_location), std::move(nc.data_location));
  if (!data) return std::unexpected(data.error());
  // The outboard location is always the old one; the incoming one is dropped, even where the data
  // location came from the incoming state.
  return EntryState::complete(std::move(*data), std::move(oc.outboard_location));
}

std::string entry_state_display(const EntryState& state) {
  if (const auto* p = state.as_partial()) {
    return "Partial { size: " + (p->size ? "Some(" + std::to_string(*p->size) + ")" : "None") +
           " }";
  }
  const auto& c = *state.as_complete();
  std::string data;
  if (const auto* i = std::get_if<DataLocation::Inline>(&c.data_location.value)) {
    // Shows the length and a fingerprint made from the data pointer, not the contents.
    data = "Inline(" + std::to_string(i->bytes.size()) +
           ", addr=" + address_fingerprint(i->bytes.data()) + ")";
  } else if (const auto* o = std::get_if<DataLocation::Owned>(&c.data_location.value)) {
    data = "Owned(" + std::to_string(o->size) + ")";
  } else {
    const auto& e = std::get<DataLocation::External>(c.data_location.value);
    data = "External([";
    for (std::size_t k = 0; k < e.paths.size(); ++k) {
      if (k) data += ", ";
      data += debug_quoted(e.paths[k]);
    }
    data += "], " + std::to_string(e.size) + ")";
  }
  std::string outboard;
  if (const auto* i = std::get_if<OutboardLocation::Inline>(&c.outboard_location.value)) {
    outboard = "Inline(" + std::to_string(i->bytes.size()) + ")";
  } else if (std::holds_alternative<OutboardLocation::Owned>(c.outboard_location.value)) {
    outboard = "Owned";
  } else {
    outboard = "NotNeeded";
  }
  return "Complete { data: " + data + ", outboard: " + outboard + " }";
}

// The stored state keeps its inline alternatives, so it still encodes with the same indexes. An
// empty inline value gives an engaged optional with no bytes, while nullopt means that part was
// not inline or the state is partial.
SplitEntryState split_entry_state(EntryState loaded) {
  SplitEntryState out{std::move(loaded), std::nullopt, std::nullopt};
  if (auto* c = std::get_if<EntryState::Complete>(&out.stored.value)) {
    if (auto* i = std::get_if<DataLocation::Inline>(&c->data_location.value)) {
      out.inline_data = std::move(i->bytes);
      // Resets the moved-from member so that the stored state is definitely empty here rather than
      // left to what the move leaves behind.
      i->bytes = {};
    }
    if (auto* i = std::get_if<OutboardLocation::Inline>(&c->outboard_location.value)) {
      out.inline_outboard = std::move(i->bytes);
      i->bytes = {};
    }
  }
  return out;
}

}  // namespace brennoak::blobs::fs
