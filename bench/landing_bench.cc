// Landing one fetched 1 GiB blob: deciphered from its ".blob" file into a new file, synced and
// moved to its place, as a download's entry step does, chunk by chunk on one thread and side by
// side on three threads of a blocking pool beside it; beside `b3sum --num-threads 1` over the
// same blob in the same run. The blob sits in the page cache; the sync writes the gigabyte.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "core/blob/blob.h"
#include "core/blob/landing/landing.h"
#include "core/blob/made/made.h"
#include "platform/runtime/blocking_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace brennoak;

std::shared_ptr<const core::Cipher> cipher() {
  core::CipherKey a, b;
  a.fill(1);
  b.fill(2);
  return core::make_xchacha_cipher(a, b);
}

fs::path dir() {
  static const fs::path d = bench::bench_dir("landing");
  return d;
}

// gib() sealed chunk by chunk into a blob file, once.
const fs::path& master_blob() {
  static const fs::path path = [] {
    fs::path p = dir() / "master.blob";
    auto c = cipher();
    const auto header = c->header_for(blobs::Hash{});
    std::ofstream out(p, std::ios::binary);
    const std::uint8_t head[2] = {header.version, static_cast<std::uint8_t>(header.cipher_id)};
    out.write(reinterpret_cast<const char*>(head), 2);
    out.write(reinterpret_cast<const char*>(header.nonce_prefix.data()),
              static_cast<std::streamsize>(header.nonce_prefix.size()));
    const auto& plain = bench::gib();
    const std::size_t chunks = plain.size() / core::kBlobChunkLen;
    for (std::size_t i = 0; i < chunks; ++i) {
      std::span<const std::uint8_t> piece(plain.data() + i * core::kBlobChunkLen, core::kBlobChunkLen);
      auto sealed = c->seal_chunk(header, static_cast<std::uint32_t>(i), i + 1 == chunks, piece);
      out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    }
    return p;
  }();
  return path;
}

std::map<std::string, std::vector<double>> g_seconds;

void land(benchmark::State& state, const std::string& name, const core::Spread* spread) {
  auto c = cipher();
  const fs::path blob = dir() / "fetched.blob";
  const fs::path plain = dir() / "fetched.plain";
  const fs::path placed = dir() / "placed.bin";
  auto prepare = [&] {
    std::error_code ec;
    fs::remove(placed, ec);
    fs::remove(blob, ec);
    fs::remove(plain, ec);
    fs::create_hard_link(master_blob(), blob);  // the landing removes its blob file
    bench::warm(master_blob());  // also writes the file system back
    return 0;
  };
  auto run = [&](int) -> std::optional<std::string> {
    core::LandingRequest r{blob, plain, "placed.bin", bench::kGiB, 1'700'000'000, dir(), nullptr, spread};
    r.place = [&](const std::string&, const fs::path& from, const fs::path&) -> std::expected<void, core::DownloadError> {
      fs::rename(from, placed);
      return {};
    };
    auto landed = core::decipher_to_file(r, *c);
    if (!landed) return landed.error().message();
    return std::nullopt;
  };
  bench::measure_runs(state, g_seconds, name, prepare, run);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::kGiB));
}

void BM_LandOneByOne(benchmark::State& state) { land(state, "land chunk by chunk", nullptr); }
BENCHMARK(BM_LandOneByOne)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_LandSideBySide(benchmark::State& state) {
  runtime::BlockingPool pool(3, "landing");
  const core::Spread spread(pool, 3);
  land(state, "land side by side", &spread);
}
BENCHMARK(BM_LandSideBySide)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv, [] {
    bench::print_summary("landing a 1 GiB blob (decipher, sync, place)", g_seconds, "", master_blob(), 3);
    std::error_code ec;
    fs::remove_all(dir(), ec);
  });
}
