/*
 * Converts chunk sets to and from two varint wire forms, absolute boundaries and differences. Both
 * decoders go through read_values and differ only in the function that turns a varint into a
 * boundary; chunk_set_from_runs then checks the order and normalises. Each size function mirrors
 * its encoder, so the two must change together.
 */
#include "blobs/util/chunk_set.h"

#include "blobs/util/varint.h"

namespace brennoak::blobs {

std::string WireError::message() const {
  switch (kind) {
    case Kind::Truncated: return "unexpected end of input";
    case Kind::BadVarint: return "bad varint";
    case Kind::Overflow: return "range boundary overflows 64 bits";
    case Kind::Descending: return "range boundaries are not ascending";
    case Kind::BadValue: return "unexpected value";
  }
  return "malformed input";
}

ChunkSet chunks_of_bytes(std::uint64_t start_byte, std::uint64_t end_byte) {
  // Without this, the empty byte range [5, 5) would round out to chunk 0.
  if (end_byte <= start_byte) return {};
  std::uint64_t end = end_byte / 1024 + (end_byte % 1024 != 0 ? 1 : 0);
  // Start rounds down and end rounds up: bytes [1000, 2049) give chunks [0, 3).
  return ChunkSet::range(start_byte / 1024, end);
}

std::expected<ChunkSet, WireError> chunk_set_from_runs(std::span<const std::uint64_t> values) {
  std::vector<std::uint64_t> out;
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Equal neighbours pass, since they only form empty or touching runs.
    if (values[i] < prev) return std::unexpected(WireError{WireError::Kind::Descending});
    prev = values[i];
  }
  std::size_t i = 0;
  for (; i + 1 < values.size(); i += 2) {
    std::uint64_t start = values[i], end = values[i + 1];
    if (end <= start) continue;
    // As the values never descend, a run can touch the one before but not overlap it: 0, 2, 2, 5
    // becomes 0, 5.
    if (!out.empty() && out.back() == start) {
      out.back() = end;  // touches the run before
    } else {
      out.push_back(start);
      out.push_back(end);
    }
  }
  // An odd count leaves i on the last, unpaired value.
  if (i < values.size()) {
    std::uint64_t start = values[i];
    // Dropping the previous end leaves that run's start as the open one: 0, 2, 2 becomes just 0.
    if (!out.empty() && out.back() >= start) {
      out.pop_back();  // the open run swallows the run it touches
    } else {
      out.push_back(start);
    }
  }
  // By now out is strictly ascending, with no empty or touching runs, so the result is
  // dereferenced without a check.
  return *ChunkSet::from_boundaries(std::move(out));
}

std::size_t boundaries_encoded_size(const ChunkSet& set) {
  std::size_t n = varint_size(set.boundaries().size());
  for (auto b : set.boundaries()) n += varint_size(b);
  return n;
}

void encode_boundaries(std::vector<std::uint8_t>& out, const ChunkSet& set) {
  put_varint(out, set.boundaries().size());
  for (auto b : set.boundaries()) put_varint(out, b);
}

namespace {

template <class Next>
std::expected<ChunkSet, WireError> read_values(std::span<const std::uint8_t> in, std::size_t& pos,
                                               Next next) {
  auto count = get_varint(in, pos);
  // A failed read counts as truncated when pos has reached the end of the input, otherwise as a
  // bad varint.
  if (!count) return std::unexpected(WireError{pos >= in.size() ? WireError::Kind::Truncated
                                                                : WireError::Kind::BadVarint});
  // Each value takes at least one byte, so the input bounds the count; the vector grows as
  // values actually arrive.
  if (*count > in.size() - pos) return std::unexpected(WireError{WireError::Kind::Truncated});
  std::vector<std::uint64_t> values;
  // The last decoded boundary, 0 before the first, to which the difference form adds.
  std::uint64_t prev = 0;
  for (std::uint64_t k = 0; k < *count; ++k) {
    auto v = get_varint(in, pos);
    if (!v) return std::unexpected(WireError{pos >= in.size() ? WireError::Kind::Truncated
                                                              : WireError::Kind::BadVarint});
    auto value = next(prev, *v);
    if (!value) return std::unexpected(value.error());
    prev = *value;
    values.push_back(*value);
  }
  return chunk_set_from_runs(values);
}

}  // namespace

std::expected<ChunkSet, WireError> decode_boundaries(std::span<const std::uint8_t> in,
                                                     std::size_t& pos) {
  // Absolute values need no predecessor here; a descending one is refused later by
  // chunk_set_from_runs.
  return read_values(in, pos, [](std::uint64_t, std::uint64_t v) -> std::expected<std::uint64_t, WireError> {
    return v;
  });
}

std::size_t range_spec_encoded_size(const ChunkSet& set) {
  std::size_t n = varint_size(set.boundaries().size());
  std::uint64_t prev = 0;
  for (auto b : set.boundaries()) {
    // Boundaries ascend, so this unsigned subtraction cannot wrap.
    n += varint_size(b - prev);
    prev = b;
  }
  return n;
}

void encode_range_spec(std::vector<std::uint8_t>& out, const ChunkSet& set) {
  put_varint(out, set.boundaries().size());
  std::uint64_t prev = 0;
  for (auto b : set.boundaries()) {
    // Boundaries 3, 5, 10 are written as the count 3, then 3, 2, 5.
    put_varint(out, b - prev);
    prev = b;
  }
}

std::expected<ChunkSet, WireError> decode_range_spec(std::span<const std::uint8_t> in,
                                                     std::size_t& pos) {
  return read_values(in, pos, [](std::uint64_t prev, std::uint64_t delta) -> std::expected<std::uint64_t, WireError> {
    // Tested before adding, because a wrapped sum would land below prev and be reported as
    // Descending instead.
    if (delta > UINT64_MAX - prev) return std::unexpected(WireError{WireError::Kind::Overflow});
    return prev + delta;
  });
}

}  // namespace brennoak::blobs
