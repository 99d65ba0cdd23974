// What the download's tests share: file helpers, virtual time, event kind names and a room
// ledger stand-in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/download/round/events.h"
#include "core/manifest/manifest.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::download {

// Bytes that depend on position and seed. i * 7 alone repeats every 256 bytes; adding i / 991
// shifts the sequence so that neighbouring stretches differ. With seed 1, byte 0 is 1 and byte 991
// is 6939 mod 256 = 27.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 991);
  return v;
}

// Creates missing parent folders and replaces the whole content of a file that is already there.
inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as empty, so a test that must tell missing from empty has to
// check for existence itself.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The hash is made of the fill byte and not computed from content. Entries that should stand for
// different blobs need different fills.
inline ManifestEntry entry_of(std::string path, std::uint64_t size, std::uint8_t fill) {
  ManifestEntry e{std::move(path), size, 0, {}};
  e.blob_hash.bytes.fill(fill);
  e.blob_hash.bytes[0] = fill;
  return e;
}

inline std::uint64_t bytes_under(const std::filesystem::path& top) {
  std::uint64_t n = 0;
  std::error_code ec;
  // A missing top sets ec and yields 0, as an empty folder does. The error_code forms are used so
  // that a failing step ends the walk instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

// The function from sleep() keeps a pointer to this object, so the object must stay in place for
// as long as the function is used.
struct VirtualTime {
  std::vector<Clock::duration> slept;
  std::function<runtime::Task<void>(Clock::duration)> sleep() {
    return [this](Clock::duration d) -> runtime::Task<void> {
      slept.push_back(d);
      co_return;
    };
  }
  std::vector<std::int64_t> ms() const {
    std::vector<std::int64_t> out;
    for (auto d : slept) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return out;
  }
};

inline std::string kind_names(const std::vector<DownloadEvent>& events) {
  // Indexed by the variant's index, so the names must stand in the order of DownloadEvent's
  // alternatives. An alternative added there needs its name at the same position here, or later
  // names shift and the last index reads past the end.
  static const char* names[] = {"RoundStarted", "RelayedChanged", "RelayLimited", "TransferInterrupted",
                                "LocalNetworkDeclinedChanged", "RelayedTooLong", "NewerVersionOffered",
                                "ListingReceived", "RoomNeeded", "SavedLineFound", "TopEntries", "LeftOutTotal",
                                "FileUnsavable", "PartialVersionDone", "OwnerUnreachable", "OwnerReachable",
                                "LargeFileStarted", "FileProgress", "FileFetched", "FileLanded", "FileKept",
                                "AlreadyInPlace", "PlaceOccupied", "RecordsStaying", "FileCopied", "OwnerPreparing"};
  std::string out;
  for (const auto& e : events) out += std::string(out.empty() ? "" : " ") + names[e.index()];
  return out;
}

struct FakeRoom : RoomHandle {
  bool refuse = false;
  std::uint64_t claimed = 0, updated = 0;
  int given_back = 0;
  std::optional<std::string> problem;
  // True means refused, the same sense in which a sink's true asks to stop. claimed grows on a
  // refusal as well, and the 7 in the text is fixed.
  bool claim(std::uint64_t bytes) override {
    claimed += bytes;
    if (refuse) problem = "does not fit: needs " + std::to_string(bytes) + " bytes, 7 are left";
    return refuse;
  }
  void update(std::uint64_t arrived) override { updated += arrived; }
  void give_back() override { ++given_back; }
  // Hands the problem over once; a second call returns nothing until another claim is refused.
  std::optional<std::string> take_problem() override { return std::exchange(problem, std::nullopt); }
};

}  // namespace brennoak::core::download
