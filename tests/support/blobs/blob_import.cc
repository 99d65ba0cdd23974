#include "tests/support/blobs/blob_import.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "blobs/store/util/partial_mem_storage.h"
#include "platform/blake3/blake3.h"
#include "platform/verified/verified.h"

namespace brennoak::testing {

namespace api = blobs::api;

std::vector<api::BaoContentItem> bao_items(std::span<const std::uint8_t> data,
                                           const blobs::ChunkSet& ranges) {
  auto ob = verified::hash_and_outboard(data);
  verified::MemoryReadAt d(data), o(ob.outboard);
  verified::StreamEncoder enc(data.size(), ranges, d, o);
  std::vector<api::BaoContentItem> out;
  for (;;) {
    auto item = enc.next();
    if (!item || !*item) break;
    if (auto* p = std::get_if<verified::ParentItem>(&**item)) {
      out.push_back(
          api::BaoParent{blobs::store::chunk_level_node(p->node.value), p->left, p->right});
    } else if (auto* l = std::get_if<verified::LeafItem>(&**item)) {
      out.push_back(api::BaoLeaf{l->offset, blobs::Bytes::copy_from(l->data)});
    }
  }
  return out;
}

runtime::Task<bool> import_partial(api::Store store, std::vector<std::uint8_t> data,
                                   blobs::ChunkSet ranges, std::size_t capacity) {
  auto items = bao_items(data, ranges);
  auto handle =
      co_await api::import_bao(store, blobs::Hash{blake3::hash(data)}, data.size(), capacity);
  if (!handle) co_return false;
  for (auto& item : items) co_await handle->items.send(std::move(item));
  { auto end = std::move(handle->items); }
  auto a = co_await handle->answer.recv();
  co_return a && *a;
}

runtime::Task<std::vector<std::string>> add_progress_lines(api::AddProgress progress) {
  std::vector<std::string> seen;
  for (;;) {
    auto item = co_await progress.next();
    if (!item) break;
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, api::CopyProgress>)
            seen.push_back("copy " + std::to_string(v.offset));
          else if constexpr (std::is_same_v<T, api::SizeKnown>)
            seen.push_back("size " + std::to_string(v.size));
          else if constexpr (std::is_same_v<T, api::CopyDone>)
            seen.push_back("copied");
          else if constexpr (std::is_same_v<T, api::OutboardProgress>)
            seen.push_back("hash " + std::to_string(v.offset));
          else if constexpr (std::is_same_v<T, api::AddDone>)
            seen.push_back("done");
          else
            seen.push_back("error " + v.message());
        },
        *item);
  }
  co_return seen;
}

}  // namespace brennoak::testing
