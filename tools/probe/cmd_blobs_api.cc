// brennoak-probe commands of the blob store's client interface: chunk bitfields, range specs and
// an in-memory store's import and export, for shell-level comparisons (b3sum, cmp).
#include <cstdio>
#include <string>
#include <vector>

#include "blobs/api/blobs.h"
#include "blobs/store/mem/mem_store.h"
#include "blobs/util/bitfield.h"
#include "blobs/util/chunk_set.h"
#include "platform/encoding/hex.h"
#include "platform/runtime/runtime.h"
#include "tools/probe/probe.h"

namespace {

namespace b = brennoak::blobs;
using brennoak::runtime::Task;

constexpr const char* kBitfieldUsage = "bitfield SIZE [BOUNDARY...]";
constexpr const char* kRangesUsage = "ranges encode [BOUNDARY...] | ranges decode HEX";
constexpr const char* kMemstoreUsage = "memstore add FILE | memstore roundtrip FILE TARGET";

// Converts every argument or gives nothing, so a caller never goes on with half a list. An empty
// span is not a failure: it gives an empty list.
std::optional<std::vector<std::uint64_t>> numbers(std::span<const std::string> args) {
  std::vector<std::uint64_t> out;
  for (const auto& a : args) {
    try {
      std::size_t used = 0;
      out.push_back(std::stoull(a, &used));
      // stoull stops at the first character it cannot use and still returns a value, so the count
      // of used characters has to match the length. "12x" gives 12 with used = 2 against a size of
      // 3 and is refused.
      if (used != a.size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

// Joins the boundaries with single spaces and writes "-" for a set without any, so the printed
// line is never blank.
std::string boundaries_text(const b::ChunkSet& s) {
  std::string out;
  for (auto v : s.boundaries()) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out.empty() ? "-" : out;
}

// Prints the canonical ranges, whether complete, and the validated size ("-" for none).
int bitfield_command(std::span<const std::string> args) {
  if (args.empty()) return probe::usage(kBitfieldUsage);
  auto n = numbers(args);
  if (!n) return probe::usage(kBitfieldUsage);
  // The first number is the size and the rest are boundaries: "5000 0 2" gives size 5000 and the
  // boundaries 0 and 2. Stepping past begin() is valid because args is not empty here and numbers
  // gives one entry for each argument.
  auto set = b::ChunkSet::from_boundaries(std::vector<std::uint64_t>(n->begin() + 1, n->end()));
  if (!set) return probe::fail("the boundaries must ascend");
  auto bf = b::Bitfield::make(*set, (*n)[0]);
  auto v = bf.validated_size();
  // The ranges come from the bitfield and not from the parsed set, so what make did to them shows.
  // The temporary strings behind c_str() live until printf returns.
  std::printf("%s\n%s\n%s\n", boundaries_text(bf.ranges).c_str(), bf.is_complete() ? "complete" : "partial",
              v ? std::to_string(*v).c_str() : "-");
  return 0;
}

int ranges_command(std::span<const std::string> args) {
  if (args.empty()) return probe::usage(kRangesUsage);
  if (args[0] == "encode") {
    auto n = numbers(args.subspan(1));
    if (!n) return probe::usage(kRangesUsage);
    auto set = b::ChunkSet::from_boundaries(*n);
    if (!set) return probe::fail("the boundaries must ascend");
    std::vector<std::uint8_t> out;
    b::encode_range_spec(out, *set);
    std::printf("%s\n", brennoak::encoding::to_hex(out).c_str());
    return 0;
  }
  if (args[0] == "decode" && args.size() == 2) {
    auto bytes = brennoak::encoding::from_hex(args[1]);
    if (!bytes) return probe::fail("not hex");
    std::size_t pos = 0;
    auto set = b::decode_range_spec(*bytes, pos);
    if (!set) return probe::fail(set.error().message());
    // The decoder leaves pos behind the last byte it used. Input that goes on after a well-formed
    // spec is refused instead of being cut short silently.
    if (pos != bytes->size()) return probe::fail("bytes after the range spec");
    std::printf("%s\n", boundaries_text(*set).c_str());
    return 0;
  }
  return probe::usage(kRangesUsage);
}

// The strings are taken by value, so the coroutine owns them across its suspensions. An empty
// target means import alone; otherwise the blob is exported again by the hash just computed, and
// its size becomes a second output line.
Task<int> memstore(b::api::Store store, std::string file, std::string target) {
  b::api::ImportPathRequest req{file, b::api::ImportMode::Copy, b::BlobFormat::Raw, 0};
  auto progress = b::api::import_path(store, req);
  auto tag = co_await progress.with_tag();
  if (!tag) {
    std::fprintf(stderr, "error %s\n", b::display(tag.error()).c_str());
    co_return 1;
  }
  std::printf("%s\n", tag->hash.to_hex().c_str());
  if (!target.empty()) {
    b::api::ExportPathRequest out{tag->hash, b::ExportMode::Copy, target};
    auto size = co_await b::api::export_path(store, out).finish();
    if (!size) {
      std::fprintf(stderr, "error %s\n", b::display(size.error()).c_str());
      co_return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(*size));
  }
  co_await b::api::shutdown(store);
  co_return 0;
}

int memstore_command(std::span<const std::string> args) {
  std::string target;
  // The "add" form needs nothing more: target stays empty, and memstore takes that as no export.
  // The file is args[1] in both forms.
  if (args.size() == 2 && args[0] == "add") {
  } else if (args.size() == 3 && args[0] == "roundtrip") {
    target = args[2];
  } else {
    return probe::usage(kMemstoreUsage);
  }
  auto rt = brennoak::runtime::Runtime::build({.workers = 1, .thread_name = "probe", .blocking_threads = 1});
  if (!rt) return probe::fail(rt.error().message());
  // The store is built on the runtime and declared after it, so this handle is destroyed before
  // the runtime is.
  auto store = b::store::mem_store_new(**rt);
  return (*rt)->block_on(memstore(store, args[1], target));
}

probe::Registration bitfield_registration{"bitfield", kBitfieldUsage, bitfield_command};
probe::Registration ranges_registration{"ranges", kRangesUsage, ranges_command};
probe::Registration memstore_registration{"memstore", kMemstoreUsage, memstore_command};

}  // namespace
