// The client's tag operations: list, set, delete a range, rename and create (with an automatic
// name). Each is one one-shot call; the store's error comes back as RequestError Inner, a
// transport failure as RequestError Rpc.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "blobs/api/errors.h"
#include "blobs/api/proto.h"

namespace brennoak::blobs::api {

// The kept tags in ascending name order; an item may be an error in place of a tag.
runtime::Task<std::expected<std::vector<std::expected<TagInfo, IoError>>, RequestError>> list_tags(
    Store store, ListTagsRequest request);
runtime::Task<std::expected<Tag, RequestError>> create_tag(Store store, HashAndFormat value);
runtime::Task<std::expected<void, RequestError>> set_tag(Store store, Tag name, HashAndFormat value);
// The number of tags removed.
runtime::Task<std::expected<std::uint64_t, RequestError>> delete_tags(Store store,
                                                                     std::optional<Tag> from,
                                                                     std::optional<Tag> to);
runtime::Task<std::expected<void, RequestError>> rename_tag(Store store, Tag from, Tag to);

}  // namespace brennoak::blobs::api
