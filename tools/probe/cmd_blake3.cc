// brennoak-probe b3: BLAKE3 of a file in the three modes, for shell-level comparisons with b3sum;
// brennoak-probe outboard: a file's root hash and pre-order outboard.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "platform/verified/verified.h"
#include "tools/probe/probe.h"

namespace {

namespace b3 = brennoak::blake3;

constexpr const char* kB3Usage = "b3 [--keyed HEX64 | --derive-key CONTEXT] FILE";

// The mode is already fixed in the hasher passed in, so plain, keyed and derived hashing share
// this loop.
int hash_file(b3::Hasher hasher, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return probe::fail("cannot open “" + path + "”: " + std::strerror(errno));
  }
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), file);
    hasher.update(std::span(buf).first(n));
    // fread comes back short only at end of file or on an error, and the bytes it did read are
    // already hashed. A file of 100000 bytes gives 65536, then 34464 and stops.
    if (n < buf.size()) break;
  }
  bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(file);
  if (failed) return probe::fail("cannot read “" + path + "”: " + std::strerror(err));
  std::printf("%s\n", brennoak::encoding::to_hex(hasher.finalize()).c_str());
  return 0;
}

int b3_command(std::span<const std::string> args) {
  // A single argument that starts with "--" is not taken for a file, so an option without its
  // values gets the usage text.
  if (args.size() == 1 && !args[0].starts_with("--")) return hash_file(b3::Hasher(), args[0]);
  if (args.size() == 3 && args[0] == "--keyed") {
    auto key = brennoak::encoding::from_hex_array<b3::kKeyLen>(args[1]);
    if (!key) return probe::fail("the key must be 64 hex digits");
    return hash_file(b3::Hasher::keyed(*key), args[2]);
  }
  if (args.size() == 3 && args[0] == "--derive-key") {
    // The context is used as the text given, unlike the key above, which is decoded from hex.
    return hash_file(b3::Hasher::derive_key(args[1]), args[2]);
  }
  return probe::usage(kB3Usage);
}

probe::Registration b3_registration{"b3", kB3Usage, b3_command};

constexpr const char* kOutboardUsage = "outboard FILE";

// Prints two lines of hex, the root hash and then the whole outboard, which is held in memory
// until the end. The size is taken from the open file before reading, because both the buffer and
// the builder need it in advance.
int outboard_command(std::span<const std::string> args) {
  namespace v = brennoak::verified;
  if (args.size() != 1) return probe::usage(kOutboardUsage);
  const std::string& path = args[0];
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return probe::fail("cannot open “" + path + "”: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fileno(file), &st) != 0) {
    int err = errno;
    std::fclose(file);
    return probe::fail("cannot read “" + path + "”: " + std::strerror(err));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::uint8_t> outboard(v::outboard_size(size));
  // The builder hands over each 64-byte record with its index, and the index alone decides where
  // it goes: record 3 fills bytes 192 to 255. The order in which records arrive therefore does not
  // matter. The lambda refers to outboard, which must not be resized while the builder is in use.
  v::OutboardBuilder builder(
      size,
      [&](std::uint64_t index,
          std::span<const std::uint8_t, 64> record) -> std::expected<void, std::error_code> {
        std::copy(record.begin(), record.end(),
                  outboard.begin() + static_cast<std::ptrdiff_t>(64 * index));
        return {};
      });
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), file);
    // The builder can refuse data, and its error ends the command before anything is printed.
    if (auto fed = builder.update(std::span(buf).first(n)); !fed) {
      std::fclose(file);
      return probe::fail(fed.error().message());
    }
    if (n < buf.size()) break;
  }
  bool failed = std::ferror(file) != 0;
  int err = errno;
  std::fclose(file);
  if (failed) return probe::fail("cannot read “" + path + "”: " + std::strerror(err));
  // Reached only after the read error check, so a partly read file never yields a root.
  auto root = builder.finalize();
  if (!root) return probe::fail(root.error().message());
  std::printf("%s\n%s\n", brennoak::encoding::to_hex(*root).c_str(),
              brennoak::encoding::to_hex(outboard).c_str());
  return 0;
}

probe::Registration outboard_registration{"outboard", kOutboardUsage, outboard_command};

}  // namespace
