// What a store already holds of a content (a blob, or a hash sequence with its children), and
// the request that asks a peer for exactly what is missing. local_info asks the store; the three
// readers of its answer are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "blobs/api/blobs.h"
#include "blobs/util/bitfield.h"
#include "blobs/util/range_request.h"

namespace brennoak::blobs::get {

struct ChildPresence {
  // Children whose hash lies in present chunks of the root, by index.
  std::map<std::uint64_t, Hash> hashes;
  // Every hash of `hashes`, observed once.
  std::map<Hash, Bitfield> bitfields;
};

struct LocalPresence {
  std::shared_ptr<const RangeRequest> request;  // the whole content
  Bitfield bitfield;                            // the root's
  std::optional<ChildPresence> children;        // absent when the root alone was asked for
};

runtime::Task<std::expected<LocalPresence, api::RequestError>> local_info(api::Store store, HashAndFormat content);
bool local_info_is_complete(const LocalPresence& presence);
// Bytes of the requested chunks already present.
std::uint64_t local_info_bytes(const LocalPresence& presence);
// The request for the chunks that are missing.
RangeRequest local_info_missing(const LocalPresence& presence);

}  // namespace brennoak::blobs::get
