// The store's request interface: the 23 request messages (blobs::api::proto::Request), the
// items that travel on their reply and request streams, the in-process envelope of a message with
// its channels, the Store handle that moves envelopes into a store's command channel, and the
// encoded frame of a request (a LEB128 length and the request, at most 16 MiB).
//
// Only the in-process path exists: every store is opened in this process and requests are moved,
// never encoded, on their way. The encoding is here for completeness and for sizes; no transport
// to a remote store is built. A Store and its clones may be used from any task and thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blobs/api/errors.h"
#include "blobs/hash/hash.h"
#include "blobs/tag/tag.h"
#include "blobs/util/bitfield.h"
#include "blobs/util/bytes.h"
#include "blobs/util/chunk_set.h"
#include "blobs/util/io_error.h"
#include "blobs/util/item_channel.h"
#include "blobs/util/temp_tag.h"
#include "platform/log/span.h"
#include "platform/runtime/channel.h"

namespace brennoak::blobs::api {

enum class ImportMode : std::uint8_t { Copy = 0, TryReference = 1 };
std::string_view to_string(ImportMode mode);

// ---- Request messages, in the enum's order ----

struct ListRequest {};
struct BatchRequest {};
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
};
struct ImportBaoRequest {
  Hash hash;
  std::uint64_t size = 0;
};
// A verified stream's import that ended well. `complete`: the store holds the whole blob now;
// false says nothing (a store need not tell), and a caller that must know asks the store.
struct ImportBaoDone {
  bool complete = false;
};
using ImportBaoAnswer = std::expected<ImportBaoDone, IoError>;
struct ExportBaoRequest {
  Hash hash;
  ChunkSet ranges;  // chunks wanted
  // Who asked (a serving's key for the reader's address; 0: no one in particular). Never sent:
  // a store that shares what it holds among its exports shares it fairly among holders.
  std::uint64_t holder = 0;
};
struct ExportRangesRequest {
  Hash hash;
  ChunkSet ranges;  // byte offsets, in the boundary form of a chunk set
};
struct ObserveRequest {
  Hash hash;
};
struct BlobStatusRequest {
  Hash hash;
};
struct ImportBytes {
  Bytes data;
  BlobFormat format = BlobFormat::Raw;
  std::uint64_t scope = 0;
};
struct ImportByteStreamRequest {
  BlobFormat format = BlobFormat::Raw;
  std::uint64_t scope = 0;
};
struct ImportPathRequest {
  std::string path;
  ImportMode mode = ImportMode::Copy;
  BlobFormat format = BlobFormat::Raw;
  std::uint64_t scope = 0;
};
struct ExportPathRequest {
  Hash hash;
  ExportMode mode = ExportMode::Copy;
  std::string target;
};
struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
};
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct RenameTagRequest {
  Tag from;
  Tag to;
};
struct CreateTagRequest {
  HashAndFormat value;
};
struct ListTempTagsRequest {};
struct CreateTempTagRequest {
  std::uint64_t scope = 0;
  HashAndFormat value;
};
struct SyncDbRequest {};
struct WaitIdleRequest {};
struct ShutdownRequest {};
struct ClearProtectedRequest {};

using Request =
    std::variant<ListRequest, BatchRequest, BlobDeleteRequest, ImportBaoRequest, ExportBaoRequest,
                 ExportRangesRequest, ObserveRequest, BlobStatusRequest, ImportBytes,
                 ImportByteStreamRequest, ImportPathRequest, ExportPathRequest, ListTagsRequest,
                 SetTagRequest, DeleteTagsRequest, RenameTagRequest, CreateTagRequest,
                 ListTempTagsRequest, CreateTempTagRequest, SyncDbRequest, WaitIdleRequest,
                 ShutdownRequest, ClearProtectedRequest>;

inline constexpr const char* kRequestTypeName = "blobs::api::proto::Request";

// ---- Items ----

// A parent of the tree over chunk groups: its node, numbered in order at chunk level (a node
// of level L has its lowest L bits set and bit L clear and covers 2^(L+1) chunks; one chunk
// group is level 3), and its children's 32-byte hashes.
struct BaoParent {
  std::uint64_t node = 0;
  std::array<std::uint8_t, 32> left{};
  std::array<std::uint8_t, 32> right{};
  bool operator==(const BaoParent&) const = default;
};
// Bytes of a blob from a byte offset: one chunk group of a verified stream, or a piece of a
// range export.
struct BaoLeaf {
  std::uint64_t offset = 0;
  Bytes data;
  bool operator==(const BaoLeaf&) const = default;
};
// An item of the request stream of ImportBao: the verified stream as received.
using BaoContentItem = std::variant<BaoParent, BaoLeaf>;

struct EncodedSize {
  std::uint64_t size = 0;
};
struct EncodedDone {};
// An item of a verified-stream export: the size, parents and leaves in pre-order, then done; an
// error ends the stream early.
using EncodedItem = std::variant<EncodedSize, BaoParent, BaoLeaf, EncodedDone, IoError>;

// Items of an export of byte ranges.
using ExportRangesItem = std::variant<BaoLeaf, IoError>;

struct CopyProgress {
  std::uint64_t offset = 0;
};
struct SizeKnown {
  std::uint64_t size = 0;
};
struct CopyDone {};
struct OutboardProgress {
  std::uint64_t offset = 0;
};
struct AddDone {
  TempTag tag;
};
// The items of an import's reply stream; AddDone or the error is the last.
using AddProgressItem =
    std::variant<CopyProgress, SizeKnown, CopyDone, OutboardProgress, AddDone, IoError>;

struct ExportDone {};
// The items of an export to a path.
using ExportProgressItem = std::variant<SizeKnown, CopyProgress, ExportDone, IoError>;

struct BatchDrop {
  HashAndFormat value;
};
struct BatchPing {};
using BatchUpdate = std::variant<BatchDrop, BatchPing>;

struct ByteStreamEnd {};
using ImportByteStreamUpdate = std::variant<Bytes, ByteStreamEnd>;

struct BlobNotFound {};
struct BlobPartial {
  std::optional<std::uint64_t> size;
};
struct BlobComplete {
  std::uint64_t size = 0;
};
using BlobStatus = std::variant<BlobNotFound, BlobPartial, BlobComplete>;

// One listed tag: name, hash and format.
using TagInfo = TagEntry;

// ---- Envelopes ----

struct NoReceiver {};

template <class T>
using Oneshot = runtime::OneshotSender<T>;

template <class Req, class Tx, class Rx = NoReceiver>
struct WithChannels {
  Req inner;
  Tx tx;
  Rx rx;
  // The span the client made the request in: the store handles it inside that span.
  log::Span span = log::Span::current();
};

using ListMsg = WithChannels<ListRequest, ItemSender<std::expected<Hash, IoError>>>;
using BatchMsg = WithChannels<BatchRequest, Oneshot<std::uint64_t>, ItemReceiver<BatchUpdate>>;
using BlobDeleteMsg = WithChannels<BlobDeleteRequest, Oneshot<std::expected<void, IoError>>>;
using ImportBaoMsg = WithChannels<ImportBaoRequest, Oneshot<ImportBaoAnswer>,
                                  ItemReceiver<BaoContentItem>>;
using ExportBaoMsg = WithChannels<ExportBaoRequest, ItemSender<EncodedItem>>;
using ExportRangesMsg = WithChannels<ExportRangesRequest, ItemSender<ExportRangesItem>>;
using ObserveMsg = WithChannels<ObserveRequest, ItemSender<Bitfield>>;
using BlobStatusMsg = WithChannels<BlobStatusRequest, Oneshot<BlobStatus>>;
using ImportBytesMsg = WithChannels<ImportBytes, ItemSender<AddProgressItem>>;
using ImportByteStreamMsg = WithChannels<ImportByteStreamRequest, ItemSender<AddProgressItem>,
                                         ItemReceiver<ImportByteStreamUpdate>>;
using ImportPathMsg = WithChannels<ImportPathRequest, ItemSender<AddProgressItem>>;
using ExportPathMsg = WithChannels<ExportPathRequest, ItemSender<ExportProgressItem>>;
using ListTagsMsg =
    WithChannels<ListTagsRequest, Oneshot<std::vector<std::expected<TagInfo, IoError>>>>;
using SetTagMsg = WithChannels<SetTagRequest, Oneshot<std::expected<void, IoError>>>;
using DeleteTagsMsg = WithChannels<DeleteTagsRequest, Oneshot<std::expected<std::uint64_t, IoError>>>;
using RenameTagMsg = WithChannels<RenameTagRequest, Oneshot<std::expected<void, IoError>>>;
using CreateTagMsg = WithChannels<CreateTagRequest, Oneshot<std::expected<Tag, IoError>>>;
using ListTempTagsMsg = WithChannels<ListTempTagsRequest, Oneshot<std::vector<HashAndFormat>>>;
using CreateTempTagMsg = WithChannels<CreateTempTagRequest, Oneshot<TempTag>>;
using SyncDbMsg = WithChannels<SyncDbRequest, Oneshot<std::expected<void, IoError>>>;
using WaitIdleMsg = WithChannels<WaitIdleRequest, Oneshot<std::monostate>>;
using ShutdownMsg = WithChannels<ShutdownRequest, Oneshot<std::monostate>>;
using ClearProtectedMsg = WithChannels<ClearProtectedRequest, Oneshot<std::expected<void, IoError>>>;

// One request with its channels, as it travels into a store's command channel.
using Command =
    std::variant<ListMsg, BatchMsg, BlobDeleteMsg, ImportBaoMsg, ExportBaoMsg, ExportRangesMsg,
                 ObserveMsg, BlobStatusMsg, ImportBytesMsg, ImportByteStreamMsg, ImportPathMsg,
                 ExportPathMsg, ListTagsMsg, SetTagMsg, DeleteTagsMsg, RenameTagMsg, CreateTagMsg,
                 ListTempTagsMsg, CreateTempTagMsg, SyncDbMsg, WaitIdleMsg, ShutdownMsg,
                 ClearProtectedMsg>;

// The capacity of every store's command channel.
inline constexpr std::size_t kCommandChannelSize = 32;
// The capacity of every reply stream the client opens.
inline constexpr std::size_t kReplyQueueSize = 32;

// ---- The handle ----

class Store {
 public:
  explicit Store(ItemSender<Command> tx) : tx_(std::move(tx)) {}

  // Moves the command into the store's channel, waiting for room; Send ("Receiver closed")
  // once the store has stopped.
  runtime::Task<std::expected<void, RpcError>> send(Command command);
  bool is_closed() const { return tx_.is_closed(); }
  // Waits until the store has stopped taking requests (its command channel is closed).
  runtime::Task<void> closed() { return tx_.closed(); }
  // Store { client: Client(Local(InProc { avail: 32, cap: 32 }), Marker<blobs::api::proto::Request>) }
  std::string debug_string(bool expanded = false) const;

 private:
  ItemSender<Command> tx_;
};

// ---- Debug forms ----

// The debug form of a bare request message ("ObserveRequest { hash: Hash(…) }").
std::string debug_string(const Request& request, bool expanded = false);
// The debug form of an envelope: "(message, reply sender, update receiver)".
std::string debug_string(const Command& command, bool expanded = false);
// The request message of an envelope.
Request request_of(const Command& command);

// ---- Encoding ----

// A byte buffer that holds 128 bytes in place and moves to the heap, growing to the next
// power of two, when more are needed.
class FrameBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t n);
  void push(std::uint8_t b) { append(&b, 1); }
  const std::uint8_t* data() const { return heap_ ? heap_->data() : inline_.data(); }
  std::size_t size() const { return size_; }
  bool on_heap() const { return heap_.has_value(); }
  std::size_t capacity() const { return heap_ ? heap_->size() : inline_.size(); }
  std::vector<std::uint8_t> to_vector() const { return {data(), data() + size_}; }

 private:
  std::array<std::uint8_t, 128> inline_{};
  std::optional<std::vector<std::uint8_t>> heap_;
  std::size_t size_ = 0;
};

inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;

// Bytes of the encoded request without the length prefix; fails with Write "Error serializing"
// for a path that is not UTF-8.
std::expected<std::size_t, RpcError> request_encoded_size(const Request& request);
// Appends the length prefix and the encoded request; refuses a request of more than 16 MiB with
// Write "Maximum message size exceeded" before anything is written.
std::expected<void, RpcError> serialize_request(FrameBuffer& out, const Request& request);

}  // namespace brennoak::blobs::api
