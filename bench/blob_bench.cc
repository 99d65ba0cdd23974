// hash_file of a large file in the page cache, beside BLAKE3 and XChaCha20-Poly1305 alone over
// the same bytes (hash_file hashes the plaintext once and seals and hashes the blob once, so its
// speed is bounded by 1 / (2/b3 + 1/aead)); and read_made_blob read sequentially, which must seal
// each chunk once. The file size is BRENNOAK_BENCH_BYTES (default 1 GiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/blob/made/made.h"
#include "core/manifest/catalogue/catalogue.h"
#include "platform/blake3/blake3.h"

namespace {

namespace fs = std::filesystem;
using namespace brennoak;

std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("BRENNOAK_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return 1ull << 30;
}

std::shared_ptr<const core::Cipher> cipher() {
  core::CipherKey a, b;
  a.fill(1);
  b.fill(2);
  return core::make_xchacha_cipher(a, b);
}

// A file of pseudo-random bytes, made once and read once so it sits in the page cache.
const fs::path& bench_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("brennoak-blob-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 2654435761u >> 13);
    for (std::uint64_t done = 0; done < bench_bytes(); done += buf.size()) {
      buf[0] = static_cast<char>(done >> 20);
      out.write(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), bench_bytes() - done)));
    }
    std::atexit([] { fs::remove(fs::temp_directory_path() / ("brennoak-blob-bench-" + std::to_string(::getpid()))); });
    return p;
  }();
  return path;
}

void BM_Blake3(benchmark::State& state) {
  std::vector<std::uint8_t> buf(1 << 20, 7);
  for (auto _ : state) {
    blake3::Hasher h;
    for (std::uint64_t done = 0; done < bench_bytes(); done += buf.size()) h.update(buf);
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_XChaCha20Poly1305(benchmark::State& state) {
  auto c = cipher();
  auto header = c->header_for(blobs::Hash{});
  std::vector<std::uint8_t> chunk(core::kBlobChunkLen, 7);
  for (auto _ : state) {
    std::uint32_t i = 0;
    for (std::uint64_t done = 0; done < bench_bytes(); done += chunk.size()) {
      benchmark::DoNotOptimize(c->seal_chunk(header, i++, false, chunk));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_HashFile(benchmark::State& state) {
  const auto& file = bench_file();
  auto c = cipher();
  auto outboards = fs::temp_directory_path() / ("brennoak-blob-bench-ob-" + std::to_string(::getpid()));
  for (auto _ : state) {
    auto r = core::hash_file("f", file, c, nullptr, outboards);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(outboards);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_ReadMadeBlobSequential(benchmark::State& state) {
  const auto& file = bench_file();
  auto c = cipher();
  int fd = ::open(file.c_str(), O_RDONLY);
  auto ready = core::ready_state_of_fd(fd);
  ::close(fd);
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(piece);
  std::uint64_t seals = 0, chunks = 0;
  for (auto _ : state) {
    // The plaintext hash only names the nonce prefix here; its value does not change the work.
    auto blob = core::open_blob_file(file, c, blobs::Hash{}, *ready);
    if (!blob) {
      state.SkipWithError(blob.error().message().c_str());
      break;
    }
    auto& b = **blob;
    for (std::uint64_t off = 0; off < b.blob_size(); off += piece) {
      std::span<std::uint8_t> s(buf.data(), std::min<std::uint64_t>(piece, b.blob_size() - off));
      if (!core::read_made_blob(b, off, s)) state.SkipWithError("read failed");
    }
    seals += b.seals();
    chunks += core::blob_chunk_count(b.plaintext_size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
  state.counters["seals_per_chunk"] = chunks ? static_cast<double>(seals) / static_cast<double>(chunks) : 0;
}

BENCHMARK(BM_Blake3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XChaCha20Poly1305)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadMadeBlobSequential)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
