/*
 * Turns calls into commands sent over a channel to the metadata actor and awaits the answers on
 * oneshot channels. A bounded set of hashes can spare a get that round trip: commands that may add
 * a row are noted there before they are sent, so a hash missing from a complete set has no entry
 * to look up. Listing bypasses the actor's commands: it reads a snapshot and streams hashes to a
 * channel chunk by chunk.
 */
#include "blobs/store/fs/meta/meta.h"
#include "platform/log/log.h"

namespace brennoak::blobs::fs::meta {
namespace {

IoError other(std::string_view text) { return IoError::custom(IoKind::Other, std::string(text)); }

}  // namespace

IoError no_external_data_path() { return other("no external data path"); }

// True means surely absent. False means only that the caller has to ask the actor: the hash was
// noted, or the set is no longer complete.
bool UnrecordedHashes::absent(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  return known_ && !recorded_.contains(hash);
}

void UnrecordedHashes::note(const Hash& hash) {
  std::lock_guard lock(mutex_);
  if (!known_) return;
  // Once a hash cannot be kept, a missing one proves nothing, so the whole set is given up and
  // absent() answers false from then on. The size is tested before the insert, so at kRoom entries
  // even a repeated hash ends the tracking.
  if (recorded_.size() >= kRoom) {
    known_ = false;
    recorded_ = {};
    return;
  }
  recorded_.insert(hash);
}

bool MetaClient::known_absent(const Hash& hash) const {
  // With the channel closed the shortcut is skipped, so a get goes on to the send and reports its
  // failure instead of an absent entry.
  return unrecorded_ && !tx_.is_closed() && unrecorded_->absent(hash);
}

// Only sets and updates add rows; a deletion can only make a hash absent.
void MetaClient::note(const MetaCommand& command) {
  if (!unrecorded_) return;
  if (const auto* u = std::get_if<Update>(&command)) {
    unrecorded_->note(u->hash);
  } else if (const auto* s = std::get_if<Set>(&command)) {
    unrecorded_->note(s->hash);
  }
}

bool MetaClient::try_send(MetaCommand command) {
  // Noted before the send, while the command still holds its hash and before the actor can act on
  // it; otherwise a get in between could call a written hash absent. A failed send leaves the hash
  // noted, which costs only a lookup.
  note(command);
  return static_cast<bool>(tx_.try_send(std::move(command)));
}

runtime::Task<std::expected<std::optional<EntryState>, IoError>> MetaClient::get(Hash hash) {
  if (known_absent(hash)) co_return std::optional<EntryState>();
  auto channel = runtime::oneshot<std::expected<std::optional<EntryState>, ActorError>>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  // GCC 12 mishandles braced temporaries inside a co_await and a co_await inside a condition:
  // commands are built first and results taken into locals.
  MetaCommand command = Get{hash, std::move(tx)};
  auto sent = co_await tx_.send(std::move(command));
  if (!sent) co_return std::unexpected(other("send get"));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(other("receive get"));
  // Two layers can fail: the outer one when no answer arrives, the inner one when the actor
  // answers with an ActorError. An absent entry is neither, but a success holding an empty
  // optional.
  if (!*reply) co_return std::unexpected(to_io_error(std::move(reply->error())));
  co_return std::move(**reply);
}

runtime::Task<IoResult> MetaClient::set(Hash hash, EntryState state) {
  auto channel = runtime::oneshot<MetaResult>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  MetaCommand command = Set{hash, std::move(state), std::move(tx)};
  note(command);
  auto sent = co_await tx_.send(std::move(command));
  if (!sent) co_return std::unexpected(other("send update"));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(other("receive update"));
  if (!*reply) co_return std::unexpected(to_io_error(std::move(reply->error())));
  co_return IoResult{};
}

runtime::Task<IoResult> MetaClient::update(Hash hash, EntryState state) {
  auto channel = runtime::oneshot<MetaResult>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  MetaCommand command = Update{hash, std::move(state), std::move(tx)};
  note(command);
  auto sent = co_await tx_.send(std::move(command));
  if (!sent) co_return std::unexpected(other("send update"));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(other("receive update"));
  if (!*reply) co_return std::unexpected(to_io_error(std::move(reply->error())));
  co_return IoResult{};
}

// Success means the command was queued, not carried out; its result goes to the reply channel
// inside the command, if it has one.
runtime::Task<IoResult> MetaClient::send(MetaCommand command) {
  note(command);
  auto sent = co_await tx_.send(std::move(command));
  if (!sent) co_return std::unexpected(other("actor down"));
  co_return IoResult{};
}

runtime::Task<void> list_blobs_task(Snapshot snapshot,
                                    runtime::Sender<std::expected<Hash, IoError>> out) {
  // Rows are gathered in the scan callback and sent after it, because the callback is a plain
  // lambda that cannot co_await. With 300 rows, the first pass sends 256 and the second starts
  // again at the 256th key, skips it and sends 44.
  constexpr std::size_t kChunk = 256;
  auto tables = snapshot.tables();
  std::optional<std::vector<std::uint8_t>> after;  // the last key sent
  for (;;) {
    std::vector<std::expected<Hash, IoError>> items;
    bool more = false;
    std::optional<Slice> from;
    if (after) from = Slice(*after);
    auto scanned = tables.scan(TableId::Blobs, from, std::nullopt, [&](auto row) {
      if (!row) {
        items.push_back(std::unexpected(IoError::custom(IoKind::Other, row.error().message())));
        return false;
      }
      // The scan's lower bound includes its key, so a resumed pass meets the last key sent once
      // more.
      if (after && std::equal(row->key.begin(), row->key.end(), after->begin(), after->end())) {
        return true;
      }
      // Only a row beyond the full chunk sets `more`; exactly 256 rows end after one pass.
      if (items.size() == kChunk) {
        more = true;
        return false;
      }
      if (row->key.size() != 32) {
        items.push_back(std::unexpected(to_io_error(ActorError::inconsistent(
            "a blobs-0 key of " + std::to_string(row->key.size()) + " bytes is not a hash"))));
        return false;
      }
      Hash h;
      std::copy(row->key.begin(), row->key.end(), h.bytes.begin());
      items.push_back(h);
      return true;
    });
    if (!scanned) {
      items.push_back(std::unexpected(IoError::custom(IoKind::Other, scanned.error().message())));
    }
    // An error stops the scan and so is the last item. This is read before the loop below moves
    // the items out.
    bool failed = !items.empty() && !items.back().has_value();
    if (failed) {
      log::error("blobs::store::fs::meta",
                 "error listing blobs: " + items.back().error().message());
    }
    for (auto& item : items) {
      if (item) after = std::vector<std::uint8_t>(item->bytes.begin(), item->bytes.end());
      auto sent = co_await out.send(std::move(item));
      if (!sent) co_return;  // the asker is gone
    }
    if (failed || !more) co_return;
  }
}

}  // namespace brennoak::blobs::fs::meta
