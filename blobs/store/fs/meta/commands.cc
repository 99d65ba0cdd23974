/*
 * Gives commands and operation numbers a text form for logs, and finds a free name for a new tag.
 * command_debug visits the variant with one overload per command, built on small helpers for
 * hashes, tags and values. The name search knows nothing of the tables: it asks a callback about
 * each candidate.
 */
#include "blobs/store/fs/meta/commands.h"

#include "blobs/util/auto_tag.h"

namespace brennoak::blobs::fs::meta {
namespace {

std::string hash_debug(const Hash& h) { return "Hash(" + h.to_hex() + ")"; }

std::string tag_option(const std::optional<Tag>& t) {
  return t ? "Some(" + t->debug() + ")" : std::string("None");
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string value_debug(const HashAndFormat& v) {
  return "(" + v.hash.to_hex() + ", " + (v.format == BlobFormat::Raw ? "Raw" : "HashSeq") + ")";
}

// std::visit needs an overload for every alternative of MetaCommand, so a new command does not
// compile until it has one here.
struct Debug {
  std::string operator()(const Get& c) const {
    return "Get { hash: " + hash_debug(c.hash) + ", .. }";
  }
  std::string operator()(const ListTags& c) const {
    return "ListTagsRequest { from: " + tag_option(c.from) + ", to: " + tag_option(c.to) +
           ", raw: " + bool_text(c.raw) + ", hash_seq: " + bool_text(c.hash_seq) + " }";
  }
  std::string operator()(const ClearProtected&) const { return "ClearProtectedRequest"; }
  std::string operator()(const BlobStatus& c) const {
    return "BlobStatusRequest { hash: " + hash_debug(c.hash) + " }";
  }
  std::string operator()(const Update& c) const {
    // An Update may be sent with no reply channel, so its text tells whether anyone waits for the
    // answer.
    return "Update { hash: " + hash_debug(c.hash) + ", state: " + entry_state_display(c.state) +
           ", tx: " + (c.tx ? "Some(..)" : "None") + " }";
  }
  std::string operator()(const Set& c) const {
    return "Set { hash: " + hash_debug(c.hash) + ", state: " + entry_state_display(c.state) +
           ", .. }";
  }
  std::string operator()(const BlobDelete& c) const {
    std::string hashes;
    for (std::size_t i = 0; i < c.hashes.size(); ++i) {
      // The separator goes before every hash but the first, so an empty list prints as "[]".
      if (i) hashes += ", ";
      hashes += hash_debug(c.hashes[i]);
    }
    return "BlobDeleteRequest { hashes: [" + hashes + "], force: " + bool_text(c.force) + " }";
  }
  std::string operator()(const SetTag& c) const {
    return "SetTagRequest { name: " + c.name.debug() + ", value: " + value_debug(c.value) + " }";
  }
  std::string operator()(const DeleteTags& c) const {
    return "DeleteTagsRequest { from: " + tag_option(c.from) + ", to: " + tag_option(c.to) + " }";
  }
  std::string operator()(const RenameTag& c) const {
    return "RenameTagRequest { from: " + c.from.debug() + ", to: " + c.to.debug() + " }";
  }
  std::string operator()(const CreateTag& c) const {
    return "CreateTagRequest { value: " + value_debug(c.value) + " }";
  }
  std::string operator()(const SyncDb&) const { return "SyncDbRequest"; }
  std::string operator()(const Shutdown&) const { return "ShutdownRequest"; }
  std::string operator()(const TakeSnapshot&) const { return "Snapshot { .. }"; }
};

}  // namespace

std::string command_debug(const MetaCommand& command) { return std::visit(Debug{}, command); }

std::string OpId::to_string() const {
  const char* letter = kind == Kind::Read ? "r" : (kind == Kind::Write ? "w" : "t");
  return letter + std::to_string(n);
}

std::expected<std::string, ActorError> free_tag_name(
    const std::string& base,
    const std::function<std::expected<bool, StorageError>(const std::string&)>& taken) {
  // If `base` and `base`-1 are in use, attempts 0 and 1 go round again and attempt 2 returns
  // `base`-2.
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string name = numbered_tag_name(base, attempt);
    auto in_use = taken(name);
    // Only the message of the lookup's error is kept, wrapped as a storage error.
    if (!in_use) return std::unexpected(ActorError::storage(in_use.error().message()));
    if (!*in_use) return name;
    // Tested at the end of the body, after the last number has been tried too. Without it the
    // increment would wrap to 0 and the search would start over without end.
    if (attempt == UINT32_MAX) {
      return std::unexpected(ActorError::inconsistent("no free tag name after " + base));
    }
  }
}

}  // namespace brennoak::blobs::fs::meta
