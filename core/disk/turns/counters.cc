/*
 * Turns a disk key into the kernel's activity counters. The first read of a device resolves its
 * major and minor number to a stat file and stores the answer, with an open descriptor, in a map
 * under the mutex. Later reads take the descriptor from the map and read it outside the lock, and
 * the text then goes to the parser. The file is read by name when it could not be opened or its
 * text fills the buffer.
 */
#include "core/disk/turns/counters.h"
#include "core/disk/saturating.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace brennoak::core::disk {

namespace fs = std::filesystem;

namespace {

// Length of a Unicode white-space character encoded at text[i], or 0.
std::size_t white_space_at(std::string_view t, std::size_t i) {
  // Plain char may be signed, and a negative value would match none of the lead bytes below.
  auto b = static_cast<unsigned char>(t[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  // Bytes past the end read as 0, which fits no sequence below, so a character cut off by the end
  // is not white space.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u;
  };
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xe2 && at(1) == 0x80) {
    unsigned c = at(2);
    // U+2000 to U+200A, the separators U+2028 and U+2029, and U+202F.
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
  }
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::optional<std::uint64_t> parse_field(std::string_view f) {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a final 5 still fits, a 6 does not.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<DiskCounters> parse_disk_stat(std::string_view text) {
  std::vector<std::uint64_t> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto w = white_space_at(text, i)) {
      i += w;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && white_space_at(text, j) == 0) ++j;
    auto v = parse_field(text.substr(i, j - i));
    if (!v) return std::nullopt;
    fields.push_back(*v);
    i = j;
  }
  if (fields.size() < 7) return std::nullopt;
  // Fields 0 and 4 are completed reads and writes; 2 and 6 are sectors, which the kernel counts in
  // units of 512 bytes whatever the device's block size.
  return DiskCounters{sat_add(fields[0], fields[4]), sat_mul(fields[2], 512),
                      sat_mul(fields[6], 512)};
}

KernelDiskCounters::KernelDiskCounters(fs::path root) : root_(std::move(root)) {}

std::optional<fs::path> KernelDiskCounters::find_stat_file(unsigned major, unsigned minor) const {
  std::error_code ec;
  auto base = fs::canonical(root_, ec);
  if (ec) return std::nullopt;
  auto dir = fs::canonical(base / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)),
                           ec);
  if (ec) return std::nullopt;
  // A device stacked on exactly one other (an encrypted volume) leads to the one below.
  for (int step = 0; step < 8; ++step) {
    // No entry, several entries or an unreadable folder end the walk here, so a volume spread over
    // two disks keeps its own counters.
    std::vector<fs::path> slaves;
    for (fs::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
      slaves.push_back(it->path());
    }
    if (slaves.size() != 1) break;
    // Resolving the link gives the real device folder; the parent step below relies on that to get
    // from a partition to its disk.
    dir = fs::canonical(slaves.front(), ec);
    if (ec) return std::nullopt;
  }
  if (fs::exists(dir / "partition", ec) && dir.has_parent_path() &&
      fs::exists(dir.parent_path() / "stat", ec)) {
    dir = dir.parent_path();
  }
  if (fs::exists(dir / "stat", ec)) return dir / "stat";
  return std::nullopt;
}

std::optional<DiskCounters> KernelDiskCounters::read(const DiskKey& key) {
  auto number = key.device_number();
  if (!number) return std::nullopt;
  auto dev = static_cast<dev_t>(*number);
  unsigned major_number = ::major(dev);
  unsigned minor_number = ::minor(dev);
  if (major_number == 0) return std::nullopt;
  int fd = -1;
  std::optional<fs::path> stat_file;  // copied only when it is read by name
  {
    // Search and open stay under the lock, so two threads asking first for the same device share
    // one entry and one descriptor.
    std::lock_guard lock(mutex_);
    auto found = stat_files_.find({major_number, minor_number});
    if (found == stat_files_.end()) {
      StatFile f{find_stat_file(major_number, minor_number)};
      if (f.path) f.fd = ::open(f.path->c_str(), O_RDONLY | O_CLOEXEC);
      found = stat_files_.emplace(std::pair{major_number, minor_number}, std::move(f)).first;
    }
    if (!found->second.path) return std::nullopt;
    // Used after the lock is released. That works because descriptors stay open until the
    // destructor, so the object must outlive its running reads.
    fd = found->second.fd;
    if (fd < 0) stat_file = found->second.path;
  }
  if (fd >= 0) {
    // Each read from the start makes the kernel write the counters anew.
    char text[512];
    for (;;) {
      // pread leaves the shared file position alone, so threads can use the same descriptor at
      // once.
      ssize_t n = ::pread(fd, text, sizeof text, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      // A count below 512 shows that the text ended within the buffer; exactly 512 may be a
      // cut-off text.
      if (static_cast<std::size_t>(n) < sizeof text) return parse_disk_stat(std::string_view(text, static_cast<std::size_t>(n)));
      break;  // longer than any stat file: read it whole below
    }
    std::lock_guard lock(mutex_);
    stat_file = stat_files_.at({major_number, minor_number}).path;
  }
  std::ifstream in(*stat_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_disk_stat(text.str());
}

KernelDiskCounters::~KernelDiskCounters() {
  for (auto& [number, file] : stat_files_)
    if (file.fd >= 0) ::close(file.fd);
}

}  // namespace brennoak::core::disk
