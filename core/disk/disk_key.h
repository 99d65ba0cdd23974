// Which disk a file is on: on Linux the device number (st_dev) of the file. Keys compare and
// hash by variant and value. The room ledger stores a device key as its text form "dev:<st_dev>".
// Plain value; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace brennoak::core::disk {

struct DiskKey {
  struct Device {
    std::uint64_t number = 0;
    auto operator<=>(const Device&) const = default;
  };
  struct Volume {
    std::string name;
    auto operator<=>(const Volume&) const = default;
  };
  struct Unidentified {
    auto operator<=>(const Unidentified&) const = default;
  };
  std::variant<Device, Volume, Unidentified> value;

  static DiskKey device(std::uint64_t st_dev) { return DiskKey{Device{st_dev}}; }
  std::optional<std::uint64_t> device_number() const {
    if (auto* d = std::get_if<Device>(&value)) return d->number;
    return std::nullopt;
  }
  bool operator==(const DiskKey&) const = default;
};

// "dev:" followed by the decimal device number: the text form of DiskKey::device(st_dev).
std::string disk_key_text(std::uint64_t st_dev);

// Hashes a key with a seed drawn once per map, so outside names cannot pick collisions.
struct SeededDiskKeyHash {
  SeededDiskKeyHash();
  std::size_t operator()(const DiskKey& key) const noexcept;
  std::uint64_t seed;
};

}  // namespace brennoak::core::disk
