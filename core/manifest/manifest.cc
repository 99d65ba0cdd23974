/*
 * Converts a manifest between its value and its bytes, and enforces the rules both directions
 * share. Encoding runs the rule check before it writes a byte. Decoding reads the structure first,
 * refuses leftover bytes, then runs the same check on the finished value, so neither direction
 * returns a result that breaks a rule. Failures come back as ManifestError values with the fields
 * of their kind filled, and message() and debug() read those same fields. The name helper at the
 * end reduces a vorle's name to one that fits the name rule.
 */
#include "core/manifest/manifest.h"

#include <algorithm>
#include <cstring>

#include "platform/encoding/utf8.h"
#include "core/names/names.h"

namespace brennoak::core {
namespace {

// A native path may hold bytes that are not UTF-8. The lossy conversion keeps error texts valid:
// /x/ followed by the byte 0xFF shows U+FFFD in its place.
std::string path_text(const std::filesystem::path& p) { return encoding::lossy_utf8(p.native()); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Escaping these two keeps the closing quote unambiguous: a"b becomes "a\"b". Other
    // characters, control characters included, pass through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Plain char may be signed, and then 0xC3, the first byte of an accented letter, would be negative
// and sort before 'z'. The cast compares 195 with 122 instead, so the order does not depend on the
// platform. A prefix sorts first, and equal texts give false.
bool bytes_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

bool is_utf8_text(std::string_view s) {
  return encoding::is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::unexpected<ManifestError> too_many_entries() {
  ManifestError e{ManifestError::Kind::TooManyEntries};
  // The limit, not the number found; message() prints it after "more than".
  e.count = kMaxManifestEntries;
  return std::unexpected(e);
}

std::unexpected<ManifestError> malformed(encoding::CompactError fault) {
  ManifestError e{ManifestError::Kind::Malformed};
  e.fault = fault;
  return std::unexpected(e);
}

// Reads the count, then path, size, mtime and hash for each entry, in the order encode_manifest
// writes them, so the two must change together. On failure the entries read so far stay in the
// vector, and decode_manifest drops the whole manifest.
std::expected<void, ManifestError> read_entries(encoding::CompactReader& r,
                                                std::vector<ManifestEntry>& entries) {
  auto count = r.varint64();
  if (!count) return malformed(count.error());
  // The count is still an unproven claim of the input, so it passes through the reader's
  // reservable() and is not handed to reserve() directly.
  entries.reserve(r.reservable(*count, sizeof(ManifestEntry)));
  // With a count of exactly 1,048,576 the last i is 1,048,575 and the limit is never met. A larger
  // count is refused once that many entries have been read, unless the input ends earlier.
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Checked as entries are read: a count that outruns the input still ends at the input.
    if (i == kMaxManifestEntries) return too_many_entries();
    ManifestEntry entry;
    auto path = r.text();
    if (!path) return malformed(path.error());
    auto size = r.varint64();
    if (!size) return malformed(size.error());
    auto mtime = r.varint64();
    if (!mtime) return malformed(mtime.error());
    // Fixed width, so no length precedes these 32 bytes.
    auto hash = r.array<32>();
    if (!hash) return malformed(hash.error());
    entry.path = std::move(*path);
    entry.size = *size;
    entry.mtime = *mtime;
    entry.blob_hash.bytes = *hash;
    entries.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

ManifestError ManifestError::not_a_directory(std::filesystem::path path) {
  ManifestError e{Kind::NotADirectory};
  e.path = std::move(path);
  return e;
}
ManifestError ManifestError::non_utf8_path(std::filesystem::path path) {
  ManifestError e{Kind::NonUtf8Path};
  e.path = std::move(path);
  return e;
}
ManifestError ManifestError::io_error(std::filesystem::path path, std::error_code source) {
  ManifestError e{Kind::Io};
  e.path = std::move(path);
  e.io = source;
  return e;
}
ManifestError ManifestError::blob_error(std::filesystem::path path, std::string blob_message) {
  ManifestError e{Kind::Blob};
  e.path = std::move(path);
  e.blob = std::move(blob_message);
  return e;
}
ManifestError ManifestError::invalid_path(std::string text) {
  ManifestError e{Kind::InvalidPath};
  e.text = std::move(text);
  return e;
}
ManifestError ManifestError::not_sorted(std::string text) {
  ManifestError e{Kind::NotSorted};
  e.text = std::move(text);
  return e;
}
ManifestError ManifestError::invalid_name(std::string text) {
  ManifestError e{Kind::InvalidName};
  e.text = std::move(text);
  return e;
}

std::string ManifestError::message() const {
  switch (kind) {
    case Kind::NotADirectory:
      return "vorle root is not a directory: " + path_text(path);
    case Kind::NonUtf8Path:
      return "path is not valid UTF-8: " + path_text(path);
    case Kind::Io:
      return "I/O error at " + path_text(path) + ": " + io.message();
    case Kind::Blob:
      return "cannot encrypt " + path_text(path) + ": " + blob;
    case Kind::InvalidPath:
      return "invalid path in manifest: " + text;
    case Kind::NotSorted:
      return "manifest entries are not strictly sorted by path at " + text;
    case Kind::InvalidName:
      return "invalid vorle name in manifest: " + text;
    case Kind::UnsupportedVersion:
      return "unsupported manifest format version " + std::to_string(version);
    case Kind::TrailingBytes:
      return "manifest has " + std::to_string(count) + " trailing bytes";
    case Kind::EmptyInput:
      return "manifest is empty input";
    case Kind::Malformed:
      return "malformed manifest: " + std::string(fault.message());
    case Kind::TooManyEntries:
      return "manifest has more than " + std::to_string(count) + " entries";
  }
  // Reached only if kind holds none of the enumerators, since each case returns.
  return {};
}

// Texts are quoted and numbers stay bare. As in message(), paths are converted lossily first, so
// two different paths can print alike.
std::string ManifestError::debug() const {
  switch (kind) {
    case Kind::NotADirectory:
      return "NotADirectory(" + quote(path_text(path)) + ")";
    case Kind::NonUtf8Path:
      return "NonUtf8Path(" + quote(path_text(path)) + ")";
    case Kind::Io:
      return "Io { path: " + quote(path_text(path)) + ", source: " + quote(io.message()) + " }";
    case Kind::Blob:
      return "Blob { path: " + quote(path_text(path)) + ", source: " + quote(blob) + " }";
    case Kind::InvalidPath:
      return "InvalidPath(" + quote(text) + ")";
    case Kind::NotSorted:
      return "NotSorted(" + quote(text) + ")";
    case Kind::InvalidName:
      return "InvalidName(" + quote(text) + ")";
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(version) + ")";
    case Kind::TrailingBytes:
      return "TrailingBytes(" + std::to_string(count) + ")";
    case Kind::EmptyInput:
      return "EmptyInput";
    case Kind::Malformed:
      return "Malformed(" + quote(fault.message()) + ")";
    case Kind::TooManyEntries:
      return "TooManyEntries(" + std::to_string(count) + ")";
  }
  return {};
}

std::expected<void, ManifestError> check_manifest_path(std::string_view path) {
  auto refuse = [&] { return std::unexpected(ManifestError::invalid_path(std::string(path))); };
  if (path.empty()) return refuse();
  // Both are refused anywhere in the path. On Windows a backslash separates components, so a\..\b
  // would be one harmless-looking component here and three there.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return refuse();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // For "a//b" the first pass takes "a" and moves start to 2; the next slash is also at 2, so
    // the component is empty and the path is refused.
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole components are compared, so "..a" and ".a" pass. An empty one also catches a leading
    // slash, which rules out absolute paths.
    if (component.empty() || component == "." || component == "..") return refuse();
    if (slash == std::string_view::npos) break;
    // After a trailing slash start equals path.size(). find() and substr() both accept that, and
    // the empty component it yields is refused on the next pass.
    start = slash + 1;
  }
  return {};
}

std::expected<void, ManifestError> check_manifest(const Manifest& manifest) {
  if (manifest.entries.size() > kMaxManifestEntries) return too_many_entries();
  // A text that is not UTF-8 could never be read back, so it fails the rule it belongs to.
  if (!is_utf8_text(manifest.name) || !check_vorle_name(manifest.name))
    return std::unexpected(ManifestError::invalid_name(manifest.name));
  for (const ManifestEntry& entry : manifest.entries) {
    // Tested before the path rules; the refused path is converted lossily so that the error's text
    // is valid UTF-8.
    if (!is_utf8_text(entry.path))
      return std::unexpected(ManifestError::invalid_path(encoding::lossy_utf8(entry.path)));
    if (auto ok = check_manifest_path(entry.path); !ok) return ok;
  }
  // Comparing neighbours is enough because the byte order is transitive. It must be strict, so a
  // duplicate path fails here too, and the later path of the pair is reported: "b", "a" answers
  // "a". Lists of zero or one entry have no pair to compare.
  for (std::size_t i = 1; i < manifest.entries.size(); ++i) {
    if (!bytes_less(manifest.entries[i - 1].path, manifest.entries[i].path))
      return std::unexpected(ManifestError::not_sorted(manifest.entries[i].path));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ManifestError> encode_manifest(const Manifest& manifest) {
  if (auto ok = check_manifest(manifest); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out;
  // The format byte that decode_manifest branches on. An empty manifest becomes 2, 0, 0, 0:
  // format, partial flag, name length, entry count.
  out.push_back(2);
  encoding::encode_bool(out, manifest.partial);
  encoding::encode_text(out, manifest.name);
  encoding::encode_varint(out, manifest.entries.size());
  for (const ManifestEntry& entry : manifest.entries) {
    encoding::encode_text(out, entry.path);
    encoding::encode_varint(out, entry.size);
    encoding::encode_varint(out, entry.mtime);
    encoding::encode_fixed(out, entry.blob_hash.bytes);
  }
  return out;
}

std::expected<Manifest, ManifestError> decode_manifest(std::span<const std::uint8_t> bytes) {
  // Must come first: subspan(1) and bytes[0] below both need at least one byte.
  if (bytes.empty()) return std::unexpected(ManifestError{ManifestError::Kind::EmptyInput});
  Manifest manifest;
  encoding::CompactReader r(bytes.subspan(1));
  // Format 1 has neither flag nor name, so its entries follow the first byte directly and the
  // manifest keeps partial false and an empty name.
  if (bytes[0] == 2) {
    auto partial = r.boolean();
    if (!partial) return malformed(partial.error());
    auto name = r.text();
    if (!name) return malformed(name.error());
    manifest.partial = *partial;
    manifest.name = std::move(*name);
  } else if (bytes[0] != 1) {
    ManifestError e{ManifestError::Kind::UnsupportedVersion};
    e.version = bytes[0];
    return std::unexpected(e);
  }
  if (auto ok = read_entries(r, manifest.entries); !ok) return std::unexpected(ok.error());
  // Input must end with the last entry: 1, 0, 9, 9, 9 is an empty format 1 manifest with 3 bytes
  // left over. This is reported ahead of any broken name, path or order rule.
  if (r.remaining() != 0) {
    ManifestError e{ManifestError::Kind::TrailingBytes};
    e.count = r.remaining();
    return std::unexpected(e);
  }
  if (auto ok = check_manifest(manifest); !ok) return std::unexpected(ok.error());
  return manifest;
}

std::string manifest_name(std::string_view vorle_name) {
  std::string kept;
  encoding::for_each_char(vorle_name, [&](char32_t c, std::size_t, std::size_t) {
    // Dropping comes before trimming, because a dropped character can hide a space at the edge:
    // U+200B, U+3000, x leaves U+3000 in front, which the trim then removes.
    if (!is_control(c) && !is_invisible(c)) encoding::append_utf8(kept, c);
    return true;
  });
  const std::string trimmed = trim_white_space(kept);
  std::size_t n = 0, end = trimmed.size();
  encoding::for_each_char(trimmed, [&](char32_t, std::size_t begin, std::size_t) {
    // n counts characters while end is a byte offset, so the cut falls between characters. At the
    // 61st character n is 60 and end becomes its first byte; shorter names keep their full size.
    // Nothing trims again after the cut, so the result can end in a space.
    if (n++ == kMaxManifestNameChars) {
      end = begin;
      return false;
    }
    return true;
  });
  return trimmed.substr(0, end);
}

}  // namespace brennoak::core
