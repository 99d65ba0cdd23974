// The metadata actor's commands: read-only commands (batched into read transactions), read-write
// commands (batched into write transactions) and the top-level commands handled outside any
// batch. Every command that has a reply channel is answered on it: with its result once the batch
// holding it has committed, or with its error.
// Plain values, moved to the actor; any thread builds them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blobs/api/proto.h"
#include "blobs/hash/hash.h"
#include "blobs/store/fs/entry_state/entry_state.h"
#include "blobs/store/fs/meta/error/actor_error.h"
#include "blobs/store/fs/meta/tables/tables.h"
#include "blobs/tag/tag.h"
#include "blobs/util/io_error.h"
#include "platform/log/span.h"
#include "platform/runtime/channel.h"

namespace brennoak::blobs::fs::meta {

template <class T>
using Reply = runtime::OneshotSender<T>;

using MetaResult = std::expected<void, ActorError>;
using IoResult = std::expected<void, IoError>;

// A blob's status as the blobs table records it.
using BlobStatusAnswer = api::BlobStatus;

// Read-only commands.
struct Get {
  Hash hash;
  // The entry with its inline bytes, nothing when absent.
  Reply<std::expected<std::optional<EntryState>, ActorError>> tx;
  log::Span span = log::Span::current();
};
struct ListTags {
  std::optional<Tag> from;  // inclusive
  std::optional<Tag> to;    // exclusive
  bool raw = true;
  bool hash_seq = true;
  Reply<std::vector<std::expected<TagEntry, IoError>>> tx;
  log::Span span = log::Span::current();
};
struct ClearProtected {
  Reply<IoResult> tx;
  log::Span span = log::Span::current();
};
struct BlobStatus {
  Hash hash;
  // The store's own answer channel may be given as it is: it hears only a status, and a
  // failure as its sender dropped, so no task in between has to turn one answer into the other.
  std::variant<Reply<std::expected<BlobStatusAnswer, IoError>>, Reply<BlobStatusAnswer>> tx;
  log::Span span = log::Span::current();
};

// Read-write commands.
struct Update {
  Hash hash;
  EntryState state;  // loaded form
  std::optional<Reply<MetaResult>> tx;
  log::Span span = log::Span::current();
};
struct Set {
  Hash hash;
  EntryState state;  // loaded form
  Reply<MetaResult> tx;
  log::Span span = log::Span::current();
};
struct BlobDelete {
  std::vector<Hash> hashes;
  bool force = false;
  Reply<IoResult> tx;
  log::Span span = log::Span::current();
};
struct SetTag {
  Tag name;
  HashAndFormat value;
  Reply<IoResult> tx;
  log::Span span = log::Span::current();
};
struct DeleteTags {
  std::optional<Tag> from;  // inclusive
  std::optional<Tag> to;    // exclusive
  // The number of tags removed.
  Reply<std::expected<std::uint64_t, IoError>> tx;
  log::Span span = log::Span::current();
};
struct RenameTag {
  Tag from;
  Tag to;
  Reply<IoResult> tx;
  log::Span span = log::Span::current();
};
struct CreateTag {
  HashAndFormat value;
  Reply<std::expected<Tag, IoError>> tx;
  log::Span span = log::Span::current();
};

// Top-level commands.
struct SyncDb {
  Reply<IoResult> tx;
  log::Span span = log::Span::current();
};
struct Shutdown {
  Reply<IoResult> tx;
  log::Span span = log::Span::current();
};
struct TakeSnapshot {
  Reply<std::expected<Snapshot, ActorError>> tx;
  log::Span span = log::Span::current();
};

using MetaCommand =
    std::variant<Get, ListTags, ClearProtected, BlobStatus, Update, Set, BlobDelete, SetTag,
                 DeleteTags, RenameTag, CreateTag, SyncDb, Shutdown, TakeSnapshot>;

// The span the command was made in (each command's last member, taken when it is made): the
// actor handles it below that span.
inline const log::Span& made_in(const MetaCommand& c) {
  return std::visit([](const auto& command) -> const log::Span& { return command.span; }, c);
}

inline bool is_read_only(const MetaCommand& c) { return c.index() <= 3; }
inline bool is_read_write(const MetaCommand& c) { return c.index() >= 4 && c.index() <= 10; }
inline bool is_top_level(const MetaCommand& c) { return c.index() >= 11; }

// The command's debug form for logs, without its reply channel ("Get { hash, .. }").
std::string command_debug(const MetaCommand& command);

// The name a created tag gets: `base`, else `base`-1, `base`-2, ..., the first one `taken` says
// is free. A lookup that fails ends the search with its error: a name that may be in use is
// never taken.
std::expected<std::string, ActorError> free_tag_name(
    const std::string& base,
    const std::function<std::expected<bool, StorageError>(const std::string&)>& taken);

// The number of one transaction or top-level command: r12, w3, t7.
struct OpId {
  enum class Kind : std::uint8_t { Read, Write, TopLevel };
  Kind kind;
  std::uint64_t n;
  std::string to_string() const;
};

}  // namespace brennoak::blobs::fs::meta
