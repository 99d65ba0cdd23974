/*
 * Sends one tag request per call to a store and waits for the reply. The request is traced before
 * it is handed to rpc, because a moved-from request would have nothing left to print. Where the
 * store answers with a result of its own, that result arrives nested inside the transport's, and
 * flatten folds the two into one RequestError.
 */
#include "blobs/api/tags.h"

#include "blobs/api/blobs.h"
#include "platform/log/log.h"

namespace brennoak::blobs::api {

namespace {

constexpr std::string_view kTagsTarget = "blobs::api::tags";

// The level is tested first so that the request's text is built only when trace logging is on.
void trace_request(const Request& request) {
  if (log::enabled(log::Level::Trace, kTagsTarget)) log::trace(kTagsTarget, debug_string(request));
}

// The outer result is tested first, since the store's own answer exists only if the transport
// succeeded.
template <class T>
std::expected<T, RequestError> flatten(std::expected<std::expected<T, IoError>, RpcError> r) {
  if (!r) return std::unexpected(RequestError::rpc(r.error()));
  if (!*r) return std::unexpected(RequestError::inner(r->error()));
  // A void success carries no value to move out.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**r);
  }
}

}  // namespace

// No flatten here: the reply is a plain vector, so only the transport can fail the whole call, and
// errors of single items reach the caller inside the list.
runtime::Task<std::expected<std::vector<std::expected<TagInfo, IoError>>, RequestError>> list_tags(
    Store store, ListTagsRequest request) {
  trace_request(request);
  auto r = co_await rpc<std::vector<std::expected<TagInfo, IoError>>>(std::move(store), std::move(request));
  if (!r) co_return std::unexpected(RequestError::rpc(r.error()));
  co_return std::move(*r);
}

runtime::Task<std::expected<Tag, RequestError>> create_tag(Store store, HashAndFormat value) {
  CreateTagRequest req{value};
  trace_request(req);
  co_return flatten<Tag>(co_await rpc<std::expected<Tag, IoError>>(std::move(store), req));
}

runtime::Task<std::expected<void, RequestError>> set_tag(Store store, Tag name, HashAndFormat value) {
  SetTagRequest req{std::move(name), value};
  trace_request(req);
  co_return flatten<void>(co_await rpc<std::expected<void, IoError>>(std::move(store), std::move(req)));
}

runtime::Task<std::expected<std::uint64_t, RequestError>> delete_tags(Store store,
                                                                     std::optional<Tag> from,
                                                                     std::optional<Tag> to) {
  DeleteTagsRequest req{std::move(from), std::move(to)};
  trace_request(req);
  co_return flatten<std::uint64_t>(
      co_await rpc<std::expected<std::uint64_t, IoError>>(std::move(store), std::move(req)));
}

runtime::Task<std::expected<void, RequestError>> rename_tag(Store store, Tag from, Tag to) {
  RenameTagRequest req{std::move(from), std::move(to)};
  trace_request(req);
  co_return flatten<void>(co_await rpc<std::expected<void, IoError>>(std::move(store), std::move(req)));
}

}  // namespace brennoak::blobs::api
