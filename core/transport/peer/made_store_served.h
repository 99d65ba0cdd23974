// The version a made-blob store serves: the files keeper's ReadyVersion under its lock, the
// lookup of a blob hash in it, the blob's size in its made form, the outboard check, withdrawal
// of a blob that can no longer be served, and the probe run before a made blob is sent. Any
// thread; the probe and the outboard check touch the file system (blocking threads only). Lock
// order: the publisher's made-store slot, then ServedVersion, then the served set.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blob/blob.h"
#include "core/blob/made/made.h"
#include "core/folders/folders.h"
#include "core/io/io_error.h"
#include "core/manifest/manifest.h"
#include "core/transport/peer/serving.h"

namespace brennoak::core::transport {

struct MadeStoreState;

// A file that can be served as a made blob: its plaintext hash, its index in the version's files
// and what it was when it was made ready.
struct ReadyFile {
  Hash plaintext_hash;
  std::uint32_t file_index = 0;
  ReadyFileState state;
  bool operator==(const ReadyFile&) const = default;
};

// The served version's files as the files keeper read them.
struct ReadyVersion {
  VorleRoots roots;
  std::shared_ptr<const Manifest> files;  // shared with the served-version watch
  std::unordered_map<Hash, ReadyFile> ready;
  Hash identity;
};

// What a lookup answers for a served hash.
struct ServedFile {
  std::string full_path;  // as text: it is only handed to the system
  std::string listed_path;
  Hash plaintext_hash;
  std::uint64_t size = 0;
  ReadyFileState state;
};

struct ServedVersion {
  std::mutex mutex;
  std::optional<ReadyVersion> version;  // guarded by mutex
};

struct CipherSlot {
  std::mutex mutex;
  std::shared_ptr<const Cipher> cipher;  // guarded by mutex
};

// 2 + N + P + C·T for a file of P bytes; none when it does not fit.
std::optional<std::uint64_t> made_blob_size(const Cipher& cipher, std::uint64_t plaintext_size);

// NotFound "no version is served yet" / "this blob is not in the version served".
std::expected<ServedFile, IoError> served_lookup(const MadeStoreState& state, const Hash& hash);
std::optional<std::uint64_t> served_blob_size(const MadeStoreState& state, const Hash& hash);
std::shared_ptr<const Cipher> current_blob_cipher(const MadeStoreState& state);
// The outboard's open descriptor after checking its length; InvalidData "the outboard is not of
// its blob's length".
std::expected<int, IoError> open_outboard_file(const std::filesystem::path& outboards,
                                               const Hash& hash, std::uint64_t blob_size);
// Takes the hash out of the version (when its entry still names the same file) and out of the
// store's ready set, and tells the files keeper.
void served_withdraw(const MadeStoreState& state, const Hash& hash, const ServedFile& file,
                     bool changed);
// The check before a made blob is sent; blocking (file metadata).
bool probe_served_blob(const MadeStoreState& state, const Hash& hash);

}  // namespace brennoak::core::transport
