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

// The size slots written since the sizes file was opened. A slot whose write would not change
// what the file answers for the blob's size (its last whole slot) waits in memory for the next
// flush point; one that would change it is written at once, with every waiting slot, so after a
// crash the rebuild reads the same size as if every slot had been written.
struct SizeStamps {
  struct Run {
    std::uint64_t first = 0;  // slot index
    std::uint64_t count = 0;
    std::uint64_t value = 0;
  };
  bool known = false;                      // the file's fields below were read
  std::optional<std::uint64_t> file_last;  // the file's last whole slot
  std::uint64_t file_value = 0;            // and its value
  std::optional<std::uint64_t> top;        // the last slot once the waiting runs are written
  std::uint64_t top_value = 0;
  std::vector<Run> waiting;                // in the order they were stamped
};

// How far the data file's room is taken ahead of its writes, where its file system takes room
// without writing it.
struct DataRoom {
  bool known = false;  // whether the file system was looked at
  bool taken = false;  // whether room is taken ahead on it
  std::uint64_t to = 0;
};

struct PartialFileStorage {
  Bitfield bitfield;
  Fd data;
  Fd outboard;
  Fd sizes;
  SizeStamps stamps;
  DataRoom room;
};

// Opens (creating when missing, never truncating) the data, outboard and sizes files, after
// taking this hash's pending deletions out of the delete set.
IoResult<PartialFileStorage> open_partial_files(const Hash& hash, const StorePaths& paths,
                                                DeleteSet& delete_set);

// The size of the last complete slot of a sizes file; 0 below 8 bytes.
IoResult<std::uint64_t> read_sizes_file(int fd);

// Writes verified items of a blob whose size the sender gives as `size`: leaves at their offsets
// (and `size` into their group's slot, see SizeStamps), stored parents at their records; leaves
// and records that follow each other in their file go out in one write. A leaf that does not
// start on a chunk group is refused; nothing here syncs.
IoResult<void> write_verified_items(PartialFileStorage& storage,
                                    const std::vector<verified::StreamItem>& items,
                                    std::uint64_t size);

// The same for items as the store's requests carry them (parents numbered at chunk level).
// Leaves must start on a chunk and hold at most one chunk group; parents inside a chunk group
// are not stored.
IoResult<void> write_batch_items(PartialFileStorage& storage,
                                 std::span<const api::BaoContentItem> items, std::uint64_t size);

// Writes the size slots that wait in memory.
IoResult<void> flush_size_stamps(PartialFileStorage& storage);

// Writes the waiting size slots, syncs the three files, then writes <hash of payload><payload>
// to the bitfield file and syncs it.
IoResult<void> sync_and_write_bitfield(PartialFileStorage& storage,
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
