/*
 * Turns a device number into its text key, and hashes disk keys by folding variant index and value
 * together and mixing the result with the hasher's seed.
 */
#include "core/disk/disk_key.h"

#include <random>
#include <type_traits>

namespace brennoak::core::disk {

std::string disk_key_text(std::uint64_t st_dev) { return "dev:" + std::to_string(st_dev); }

SeededDiskKeyHash::SeededDiskKeyHash() {
  std::random_device rd;
  // Two 32-bit draws fill the 64 bits; copies of a hasher keep the seed and so agree on hashes.
  seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::size_t SeededDiskKeyHash::operator()(const DiskKey& key) const noexcept {
  // Starting from the index brings the variant into the hash; an Unidentified key adds nothing
  // more.
  std::size_t h = std::hash<std::size_t>{}(key.value.index());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DiskKey::Device>) {
          h ^= std::hash<std::uint64_t>{}(v.number) + 0x9e3779b97f4a7c15ULL + (h << 6);
        } else if constexpr (std::is_same_v<T, DiskKey::Volume>) {
          h ^= std::hash<std::string>{}(v.name) + 0x9e3779b97f4a7c15ULL + (h << 6);
        }
      },
      key.value);
  // splitmix64 over the seeded value
  std::uint64_t z = h ^ seed;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace brennoak::core::disk
