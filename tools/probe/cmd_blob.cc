// brennoak-probe blob seal / blob open: a file's enciphered blob and back; hash-file: a file's
// plaintext hash, blob hash and blob size, with its outboard; walk: the files a vorle of a folder
// lists.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/blob/stream/stream.h"
#include "core/manifest/catalogue/catalogue.h"
#include "core/manifest/walk/walk.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "tools/probe/probe.h"

namespace {

namespace core = brennoak::core;
namespace b3 = brennoak::blake3;

constexpr const char* kBlobUsage =
    "blob seal|open --cipher-key HEX64 --prefix-key HEX64 [--none] IN OUT";
constexpr const char* kHashUsage =
    "hash-file --cipher-key HEX64 --prefix-key HEX64 [--none] --outboards DIR FILE";
constexpr const char* kWalkUsage = "walk ROOT";

// rest keeps the arguments that are not options, in their order: the verb, IN and OUT for blob,
// just FILE for hash-file.
struct CipherArgs {
  std::shared_ptr<const core::Cipher> cipher;
  std::optional<std::string> outboards;
  std::vector<std::string> rest;
};

// Reads the key options; the keys never appear in any output.
std::optional<CipherArgs> parse_cipher_args(std::span<const std::string> args, bool outboards, std::string& why) {
  std::optional<std::array<std::uint8_t, 32>> cipher_key, prefix_key;
  bool none = false;
  CipherArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Takes the argument after the option and moves i past it, so the loop does not see it again.
    // At the end of the list it returns nothing and leaves i alone.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--cipher-key" || a == "--prefix-key") {
      auto v = value();
      auto key = v ? brennoak::encoding::from_hex_array<32>(*v) : std::nullopt;
      // A missing value and a malformed one end up here alike. The message names the option and
      // not what was given. Setting why makes the caller print it; returning nothing with why
      // empty makes it print the usage text.
      if (!key) {
        why = a + " needs 64 hex digits";
        return std::nullopt;
      }
      (a == "--cipher-key" ? cipher_key : prefix_key) = *key;
    } else if (a == "--none") {
      none = true;
    } else if (a == "--outboards" && outboards) {
      // Recognised only when the caller allows it; otherwise "--outboards" lands in rest like any
      // other word.
      out.outboards = value();
      if (!out.outboards) return std::nullopt;
    } else {
      // Unknown options are collected here too. The callers check how many arguments are left, so
      // one stray option beside seal, IN and OUT makes four and gives the usage text.
      out.rest.push_back(a);
    }
  }
  // With --none the keys are not needed, and any that were given are left unused, though each must
  // still have been valid hex.
  if (none) {
    out.cipher = core::make_none_cipher();
  } else {
    if (!cipher_key || !prefix_key) return std::nullopt;
    out.cipher = core::make_xchacha_cipher(*cipher_key, *prefix_key);
  }
  return out;
}

// Closes the descriptor at the end of the scope, on every early return as well. It must not be
// copied, or both copies would close the same number.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take only part of the data, so the span shrinks until it is empty: if 4096 of 65536
// bytes go out, 61440 remain. An interrupted call is repeated.
std::expected<void, core::IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::IoError::last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads IN twice. The enciphering reader needs the hash of the whole plaintext before it gives out
// its first byte, so the first pass only hashes, then the file is rewound and read again. IN must
// therefore be a file that can be rewound and that stays the same meanwhile.
int seal(const CipherArgs& a) {
  const auto& in_path = a.rest[1];
  Fd in{::open(in_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return probe::fail("cannot open “" + in_path + "”: " + std::strerror(errno));
  b3::Hasher plain;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) return probe::fail("cannot read “" + in_path + "”: " + std::strerror(errno));
    if (n == 0) break;
    plain.update(std::span(buf).first(static_cast<std::size_t>(n)));
  }
  ::lseek(in.fd, 0, SEEK_SET);
  auto reader = core::EncipheringReader::make(core::read_from_fd(in.fd), a.cipher,
                                              brennoak::blobs::Hash{plain.finalize()});
  if (!reader) return probe::fail(core::blob_error_from_io(reader.error()).message());
  // Opened only now, so a failure while hashing IN leaves an existing OUT as it was.
  Fd out{::open(a.rest[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return probe::fail("cannot create “" + a.rest[2] + "”: " + std::strerror(errno));
  b3::Hasher blob;
  for (;;) {
    auto n = reader->read(buf);
    if (!n) return probe::fail(core::blob_error_from_io(n.error()).message());
    if (*n == 0) break;
    // Only the first *n bytes belong to this round; the rest of buf is left from earlier ones. The
    // printed hash covers these enciphered bytes, not the plaintext.
    auto bytes = std::span<const std::uint8_t>(buf).first(*n);
    blob.update(bytes);
    if (auto w = write_all(out.fd, bytes); !w) return probe::fail("cannot write: " + w.error().message());
  }
  std::printf("%s\n", brennoak::encoding::to_hex(blob.finalize()).c_str());
  return 0;
}

// OUT is emptied before deciphering begins, and plaintext is written as it comes. After a failure
// OUT may hold part of the file, so callers must go by the exit status.
int open_blob(const CipherArgs& a) {
  Fd in{::open(a.rest[1].c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return probe::fail("cannot open “" + a.rest[1] + "”: " + std::strerror(errno));
  Fd out{::open(a.rest[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return probe::fail("cannot create “" + a.rest[2] + "”: " + std::strerror(errno));
  // The result of each write is handed back to decipher_stream, so a write error has a way out
  // through the same return value.
  auto r = core::decipher_stream(*a.cipher, core::read_from_fd(in.fd),
                                 [&](std::span<const std::uint8_t> b) { return write_all(out.fd, b); });
  if (!r) return probe::fail(r.error().message());
  return 0;
}

int blob_command(std::span<const std::string> args) {
  std::string why;
  auto a = parse_cipher_args(args, false, why);
  if (!a && !why.empty()) return probe::fail(why);
  if (!a || a->rest.size() != 3) return probe::usage(kBlobUsage);
  if (a->rest[0] == "seal") return seal(*a);
  if (a->rest[0] == "open") return open_blob(*a);
  return probe::usage(kBlobUsage);
}

// Unlike blob, this command requires --outboards, and leaving it out gives the usage text.
int hash_file_command(std::span<const std::string> args) {
  std::string why;
  auto a = parse_cipher_args(args, true, why);
  if (!a && !why.empty()) return probe::fail(why);
  if (!a || a->rest.size() != 1 || !a->outboards) return probe::usage(kHashUsage);
  std::filesystem::path file = a->rest[0];
  // Only the last part of the path is passed as the name, "a.txt" for "dir/a.txt", while the full
  // path is used to find the file.
  auto hashed = core::hash_file(file.filename().string(), file, a->cipher, nullptr,
                                std::filesystem::path(*a->outboards));
  if (!hashed) return probe::fail(hashed.error().message());
  auto size = core::blob_size(*a->cipher, hashed->entry.size);
  // The blob size is computed from the plaintext size and the cipher; it is printed as 0 when
  // blob_size gives no value.
  std::printf("%s %s %llu\n", hashed->plaintext_hash.to_hex().c_str(), hashed->entry.blob_hash.to_hex().c_str(),
              static_cast<unsigned long long>(size.value_or(0)));
  return 0;
}

int walk_command(std::span<const std::string> args) {
  if (args.size() != 1) return probe::usage(kWalkUsage);
  // The two empty lists mean that no linked roots are passed, just the folder itself. The paths
  // are printed one per line in the order of the walk's list.
  auto walk = core::walk_vorle_roots(args[0], std::span<const core::LinkedRoot>{},
                                     std::span<const std::string>{});
  if (!walk) return probe::fail(walk.error().message());
  for (const auto& f : walk->files) std::printf("%s\n", f.path.c_str());
  return 0;
}

// These objects register the three commands while the program starts, each with the usage text
// that its function also prints.
probe::Registration blob_reg{"blob", kBlobUsage, blob_command};
probe::Registration hash_reg{"hash-file", kHashUsage, hash_file_command};
probe::Registration walk_reg{"walk", kWalkUsage, walk_command};

}  // namespace
