/*
 * Opens a file-system store on a runtime made for one command, and takes both down again in order.
 * A session owns the runtime and the store together: the store is loaded on the runtime, so it has
 * to be gone before the runtime shuts down. The parser for chunk ranges stands apart and uses no
 * session.
 */
#include "tools/probe/fsstore_session.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/log/log.h"
#include "tools/probe/probe.h"

namespace probe {

namespace b = brennoak::blobs;
using brennoak::runtime::Task;

std::optional<FsSession> open_fs_store(const std::string& root, std::size_t workers, int& status) {
  if (auto r = brennoak::log::init(); !r) {
    status = fail(r.error().message());
    return std::nullopt;
  }
  auto rt = brennoak::runtime::Runtime::build(
      {.workers = workers, .thread_name = "probe", .blocking_threads = 1});
  if (!rt) {
    status = fail(rt.error().message());
    return std::nullopt;
  }
  FsSession s;
  s.rt = std::move(*rt);
  // The path is a parameter, not a capture, so it lives in the coroutine's own frame.
  auto load = [](std::filesystem::path root)
      -> Task<std::optional<std::expected<b::fs::FsStore, b::IoError>>> {
    co_return co_await b::fs::fs_store_load_root(std::move(root));
  };
  auto loaded = s.rt->block_on(load(std::filesystem::absolute(root)));
  if (!*loaded) {
    status = fail((*loaded).error().message());
    // The runtime is already running at this point and is stopped before the session is dropped.
    s.rt->shutdown();
    return std::nullopt;
  }
  s.store.emplace(std::move(**loaded));
  return s;
}

int close_fs_store(FsSession& s, int status) {
  // The stop notice is fetched while the store still exists. Then the store is let go, its stop
  // awaited for up to 60 seconds, and only then the runtime ends. The given status is passed
  // through unless the wait runs out.
  auto stopped = s.store->stopped();
  s.store.reset();
  if (!stopped->wait(std::chrono::seconds(60))) return fail("the store did not stop");
  s.rt->shutdown();
  return status;
}

std::optional<b::ChunkSet> parse_chunk_ranges(const std::string& text) {
  b::ChunkSet out;
  std::size_t pos = 0;
  // The bound includes text.size() so that an empty part is seen and refused: "0-16," comes round
  // once more with pos 5 and finds no dash. Empty text fails in the same way.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string part =
        text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::size_t dash = part.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    try {
      std::size_t used = 0;
      std::uint64_t start = std::stoull(part.substr(0, dash), &used);
      if (used != dash) return std::nullopt;
      std::string end_text = part.substr(dash + 1);
      if (end_text.empty()) {
        out |= b::ChunkSet::from(start);
      } else {
        std::uint64_t end = std::stoull(end_text, &used);
        // Refuses trailing characters, as in "1-2-3", where stoull uses 1 character of "2-3", and
        // ranges that run backwards.
        if (used != end_text.size() || end < start) return std::nullopt;
        out |= b::ChunkSet::range(start, end);
      }
    } catch (...) {
      return std::nullopt;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace probe
