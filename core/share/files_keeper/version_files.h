// Reading the served version's files as the files keeper holds them: for every file, what the
// state database recorded and whether it can be served as a made blob at once (its row names
// its plaintext hash and, for a blob of more than one 16 KiB chunk group, its outboard has the
// right length, and the file is still the size and time its row records). Reads database rows,
// outboard lengths and the files' metadata, never their content. Blocking: run on the pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "core/blob/blob.h"
#include "core/blob/made/made.h"
#include "core/errors/share_errors.h"
#include "core/share/files_keeper/queue.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core::share {

struct ReadyFile {
  blobs::Hash plaintext_hash;
  std::uint32_t file_index = 0;
  ReadyFileState state;  // the file as it was found ready; a made blob checks it is still that
  bool operator==(const ReadyFile&) const = default;
};

struct ReadyVersion {
  VorleRoots roots;
  VersionFiles files;
  BlobMap<ReadyFile> ready;  // the first ready file of each blob hash
  std::vector<RecordedState> recorded;
  VersionIdentity identity{};
};

// Whether a blob of a file of this size needs an outboard, and its length.
std::uint64_t outboard_length(const Cipher& cipher, std::uint64_t plaintext_size);

std::expected<ReadyVersion, ShareError> read_version_files(
    store::StateStore& store, const VorleId& id, const std::filesystem::path& outboards,
    const Cipher& cipher, VersionFiles files, const VersionIdentity& identity);

}  // namespace brennoak::core::share
