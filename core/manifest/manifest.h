// A manifest: one version of a vorle (its name, whether the owner had finished reading its
// folders, and its files with path, size, time and blob hash), its byte format (format 2
// written, formats 1 and 2 read) and the rules every written or accepted manifest obeys.
// ManifestError is also the error of building manifests from folders and hashing files.
// Pure functions and plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "blobs/hash/hash.h"
#include "platform/encoding/compact.h"

namespace brennoak::core {

inline constexpr std::size_t kMaxManifestNameChars = 60;
// A manifest lists at most this many files, so a manifest from a peer cannot make its reader
// hold more entries than this, whatever count it claims; an owner never writes a longer one.
inline constexpr std::uint64_t kMaxManifestEntries = 1'048'576;

struct ManifestEntry {
  std::string path;         // relative, components joined by '/'
  std::uint64_t size = 0;   // plaintext bytes
  std::uint64_t mtime = 0;  // whole seconds since the epoch; 0 before it
  blobs::Hash blob_hash;    // of the enciphered blob
  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::string name;  // empty when read from format 1
  bool partial = false;
  std::vector<ManifestEntry> entries;  // strictly ascending by the bytes of `path`
  bool operator==(const Manifest&) const = default;
};

struct ManifestError {
  enum class Kind : std::uint8_t {
    NotADirectory,
    NonUtf8Path,
    Io,
    Blob,
    InvalidPath,
    NotSorted,
    InvalidName,
    UnsupportedVersion,
    TrailingBytes,
    EmptyInput,
    Malformed,
    TooManyEntries,
  };
  Kind kind;
  std::filesystem::path path{};  // NotADirectory, NonUtf8Path, Io, Blob
  std::error_code io{};        // Io: the source
  std::string blob{};          // Blob: the blob error's message
  std::string text{};          // InvalidPath, NotSorted, InvalidName
  std::uint8_t version = 0;    // UnsupportedVersion
  std::uint64_t count = 0;     // TrailingBytes; TooManyEntries: the limit
  encoding::CompactError fault{encoding::CompactError::Kind::UnexpectedEnd};  // Malformed

  static ManifestError not_a_directory(std::filesystem::path path);
  static ManifestError non_utf8_path(std::filesystem::path path);
  static ManifestError io_error(std::filesystem::path path, std::error_code source);
  static ManifestError blob_error(std::filesystem::path path, std::string blob_message);
  static ManifestError invalid_path(std::string text);
  static ManifestError not_sorted(std::string text);
  static ManifestError invalid_name(std::string text);

  std::string message() const;
  // The variant's name and its fields, path before source.
  std::string debug() const;
  bool operator==(const ManifestError&) const = default;
};

// Format 2; runs check_manifest first and writes nothing on its error.
std::expected<std::vector<std::uint8_t>, ManifestError> encode_manifest(const Manifest& manifest);
std::expected<Manifest, ManifestError> decode_manifest(std::span<const std::uint8_t> bytes);
// The entry limit, the name rule, every path, then strict order; the first failure answered.
std::expected<void, ManifestError> check_manifest(const Manifest& manifest);
// Not empty, no U+0000 or '\', no empty, "." or ".." component between '/'.
std::expected<void, ManifestError> check_manifest_path(std::string_view path);
// The vorle's name as an owner puts it into manifests: control and invisible characters
// dropped, White_Space trimmed, cut after 60 characters.
std::string manifest_name(std::string_view vorle_name);

}  // namespace brennoak::core
