// brennoak-probe b3: BLAKE3 of a file in the three modes, for shell-level comparisons with b3sum.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "tools/probe/probe.h"

namespace {

namespace b3 = brennoak::blake3;

constexpr const char* kB3Usage = "b3 [--keyed HEX64 | --derive-key CONTEXT] FILE";

int hash_file(b3::Hasher hasher, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return probe::fail("cannot open “" + path + "”: " + std::strerror(errno));
  }
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), file);
    hasher.update(std::span(buf).first(n));
    if (n < buf.size()) break;
  }
  bool failed = std::ferror(file) != 0;
  int err = errno;
  std::fclose(file);
  if (failed) return probe::fail("cannot read “" + path + "”: " + std::strerror(err));
  std::printf("%s\n", brennoak::encoding::to_hex(hasher.finalize()).c_str());
  return 0;
}

int b3_command(std::span<const std::string> args) {
  if (args.size() == 1 && !args[0].starts_with("--")) return hash_file(b3::Hasher(), args[0]);
  if (args.size() == 3 && args[0] == "--keyed") {
    auto key = brennoak::encoding::from_hex_array<b3::kKeyLen>(args[1]);
    if (!key) return probe::fail("the key must be 64 hex digits");
    return hash_file(b3::Hasher::keyed(*key), args[2]);
  }
  if (args.size() == 3 && args[0] == "--derive-key") {
    return hash_file(b3::Hasher::derive_key(args[1]), args[2]);
  }
  return probe::usage(kB3Usage);
}

probe::Registration b3_registration{"b3", kB3Usage, b3_command};

}  // namespace
