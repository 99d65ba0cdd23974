// A partial blob in its files: the data file (holes where chunks are missing), the pre-order
// outboard, the sizes file (one 8-byte size slot per chunk group) and the bitfield file that
// carries the bitfield across a close. Verified items are written here; a load reads the bitfield
// file and empties it (so a crash before the next persist forces a rebuild), or rebuilds the
// bitfield by verifying the data against the outboard. Blocking file work; one caller per
// storage at a time.
#pragma once

#include <filesystem>
#include <vector>

#include "blobs/store/fs/files/files.h"
#include "blobs/util/bitfield.h"
#include "platform/verified/verified.h"

namespace brennoak::blobs::fs {

struct PartialFileStorage {
  Bitfield bitfield;
  Fd data;
  Fd outboard;
  Fd sizes;
};

// Opens (creating when missing, never truncating) the data, outboard and sizes files, after
// taking this hash's pending deletions out of the delete set.
IoResult<PartialFileStorage> open_partial_files(const Hash& hash, const StorePaths& paths,
                                                DeleteSet& delete_set);

// The size of the last complete slot of a sizes file; 0 below 8 bytes.
IoResult<std::uint64_t> read_sizes_file(int fd);

// Writes verified items of a blob whose size the sender gives as `size`: leaves at their offsets
// (and `size` into their group's slot), stored parents at their records. A leaf that does not
// start on a chunk group is refused; nothing here syncs.
IoResult<void> write_verified_items(PartialFileStorage& storage,
                                    const std::vector<verified::StreamItem>& items,
                                    std::uint64_t size);

// The same for items as the store's requests carry them (parents numbered at chunk level).
// Leaves must start on a chunk and hold at most one chunk group; parents inside a chunk group
// are not stored.
IoResult<void> write_batch_items(PartialFileStorage& storage,
                                 std::span<const api::BaoContentItem> items, std::uint64_t size);

// Syncs the three files, then writes <hash of payload><payload> to the bitfield file and syncs it.
IoResult<void> sync_and_write_bitfield(const PartialFileStorage& storage,
                                       const std::filesystem::path& bitfield_path);

// The payload of a bitfield file: a varint count, the size, then the boundaries.
std::vector<std::uint8_t> bitfield_payload(const Bitfield& bitfield);

// Opens a partial blob's files and its bitfield: from the bitfield file when it is valid (the
// file is emptied once read), rebuilt from data and outboard otherwise.
IoResult<PartialFileStorage> load_partial_entry(const Hash& hash, const StorePaths& paths,
                                                DeleteSet& delete_set);

// The complete storage of a partial blob whose bitfield is complete: small data and outboards
// are read into memory, larger ones keep their files.
IoResult<PlacedImport> partial_into_complete(PartialFileStorage storage,
                                             const FsStoreOptions& options);

}  // namespace brennoak::blobs::fs
