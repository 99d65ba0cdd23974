// What the probe's file-system store commands share: a store opened on a small runtime of its
// own, closed so that everything it keeps is written, and chunk ranges read from the command line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "blobs/store/fs/store.h"
#include "blobs/util/chunk_set.h"
#include "platform/runtime/runtime.h"

namespace probe {

struct FsSession {
  std::unique_ptr<brennoak::runtime::Runtime> rt;
  std::optional<brennoak::blobs::fs::FsStore> store;
};

// Installs logging and opens the store at ROOT; on failure the message is printed and `status`
// holds the exit code.
std::optional<FsSession> open_fs_store(const std::string& root, std::size_t workers, int& status);

// Waits until the store has written what it keeps and closed its database.
int close_fs_store(FsSession& s, int status);

// "0-16,32-48": chunk ranges [0, 16) and [32, 48); "64-" runs to the end.
std::optional<brennoak::blobs::ChunkSet> parse_chunk_ranges(const std::string& text);

}  // namespace probe
