// A test helper: writes entries through the metadata actor without end and prints each entry's
// hash once its write is acknowledged, so a test can kill it at any moment and check that every
// acknowledged write survived. Usage: meta_crash_writer DB
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "blobs/store/fs/meta/meta.h"

namespace meta = brennoak::blobs::fs::meta;
namespace fs = brennoak::blobs::fs;
namespace runtime = brennoak::runtime;
using brennoak::blobs::Hash;

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) < 0) _exit(3);
}

Hash hash_for(std::uint8_t worker, std::uint32_t i) {
  Hash h;
  h.bytes[0] = worker;
  for (int k = 0; k < 4; ++k) h.bytes[1 + k] = static_cast<std::uint8_t>(i >> (8 * k));
  return h;
}

// Acknowledged writes: each printed as "<hex> <size>".
runtime::Task<void> acked_writer(meta::MetaClient client, std::uint8_t worker) {
  for (std::uint32_t i = 0;; ++i) {
    Hash h = hash_for(worker, i);
    const std::uint64_t size = 20000 + i;
    auto state =
        fs::EntryState::complete(fs::DataLocation::owned(size), fs::OutboardLocation::owned());
    meta::IoResult r;
    if (i % 2) {
      r = co_await client.set(h, std::move(state));
    } else {
      r = co_await client.update(h, std::move(state));
    }
    if (!r) {
      print_line("error " + r.error().message());
      co_return;
    }
    print_line(h.to_hex() + " " + std::to_string(size));
    // Updates nobody waits for share the batches of the acknowledged ones.
    for (std::uint32_t k = 0; k < 3; ++k) {
      meta::MetaCommand c = meta::Update{hash_for(0x80 | worker, i * 3 + k),
                                         fs::EntryState::partial(std::nullopt), std::nullopt};
      auto sent = co_await client.send(std::move(c));
      if (!sent) co_return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: meta_crash_writer DB\n");
    return 2;
  }
  auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "crash", .blocking_threads = 1});
  if (!rt) return 1;
  auto deletes = fs::DeleteSet::create(fs::StorePaths{});
  auto store = meta::start_meta_store(argv[1], deletes, fs::TxnLimits{});
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().chain().c_str());
    return 1;
  }
  // Before the writers start: a write acknowledged at once would otherwise come first.
  print_line("ready");
  for (std::uint8_t w = 0; w < 8; ++w) (*rt)->spawn(acked_writer(store->client, w));
  for (;;) ::pause();
}
