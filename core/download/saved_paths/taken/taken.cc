/*
 * Records the places given out and answers whether another may be used. Sent texts and place texts
 * share one id table; ownership is keyed by a place's compare form, while the saved place of a
 * sent folder keeps its spelling. The marking methods check nothing, so taken_path_is_free has to
 * be asked before taken_mark_path. The map that taken_lookup reads is filled through save_folder,
 * not by taken_mark or taken_mark_path.
 */
#include "core/download/saved_paths/taken/taken.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "core/download/folder/disk/disk.h"
#include "core/names/names.h"

namespace brennoak::core::download {
namespace {

const unsigned char* process_key() {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    // sodium_init answers 1 when the library is already running, so just a negative result is a
    // failure. The throw leaves the static unset, and the next call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key.data();
}

std::size_t keyed(const void* data, std::size_t size) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(data), size, process_key());
  std::size_t h;
  // Copies the leading bytes of the 8-byte hash; memcpy avoids an aligned read from a byte array.
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace

std::span<const unsigned char> detail::process_hash_key() {
  return {process_key(), crypto_shorthash_KEYBYTES};
}

std::size_t KeyedTextHash::operator()(std::string_view text) const { return keyed(text.data(), text.size()); }
std::size_t KeyedIdHash::operator()(std::uint32_t id) const { return keyed(&id, sizeof id); }

std::vector<std::pair<std::string, std::string>> ancestor_pairs(std::string_view first, std::string_view second) {
  auto a = split_path(first);
  auto b = split_path(second);
  std::vector<std::pair<std::string, std::string>> out;
  std::string pa, pb;
  const std::size_t n = std::min(a.size(), b.size());
  // Leaves out the last name, the file's own. Writing k + 1 < n instead of k < n - 1 keeps an
  // empty path from wrapping around to a huge count.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (k) {
      pa += '/';
      pb += '/';
    }
    pa += a[k];
    pb += b[k];
    out.emplace_back(pa, pb);
  }
  return out;
}

std::string TakenNames::compare_form(std::string_view text) const {
  return rules_.case_insensitive ? lower_case(text) : std::string(text);
}

std::optional<std::uint32_t> TakenNames::id_of(std::string_view text) const {
  auto it = folder_ids_.find(text);
  if (it == folder_ids_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t TakenNames::taken_folder_index(std::string_view text) {
  if (auto id = id_of(text)) return *id;
  if (folders_.size() >= 0xFFFFFFFFu) throw std::logic_error("fewer than 2^32 folders");
  auto id = static_cast<std::uint32_t>(folders_.size());
  folders_.emplace_back(text);
  // The key is a view into the stored text, so the text has to be in folders_ first.
  folder_ids_.emplace(std::string_view(folders_.back()), id);
  return id;
}

std::optional<std::string> TakenNames::taken_lookup(std::string_view sent_folder) const {
  auto id = id_of(sent_folder);
  if (!id) return std::nullopt;
  auto it = saved_folders_.find(*id);
  if (it == saved_folders_.end()) return std::nullopt;
  return folders_[it->second];
}

bool TakenNames::folder_place_fits(std::string_view place_compare, std::string_view sent_folder) const {
  if (taken_files_.contains(place_compare)) return false;
  auto id = id_of(place_compare);
  if (!id) return true;
  auto it = folder_owners_.find(*id);
  if (it == folder_owners_.end()) return true;
  // The owner is compared by its exact sent text: with case ignored, sent folders "A" and "a" both
  // want place "a", and the second is refused.
  return folders_[it->second] == sent_folder;
}

void TakenNames::taken_mark(std::string_view place_compare, std::string_view sent_folder) {
  std::uint32_t place = taken_folder_index(place_compare);
  std::uint32_t owner = taken_folder_index(sent_folder);
  // emplace keeps the first owner; marking the place again for another sent folder changes
  // nothing.
  folder_owners_.emplace(place, owner);
}

void TakenNames::save_folder(std::string_view sent_folder, std::string_view place) {
  std::uint32_t sent = taken_folder_index(sent_folder);
  // Returns before the new place is interned, so a repeated call adds no text.
  if (saved_folders_.contains(sent)) return;
  std::uint32_t saved = taken_folder_index(place);
  saved_folders_.emplace(sent, saved);
}

void TakenNames::taken_mark_exact(std::string_view sent_path, std::string_view saved_path) {
  for (const auto& [sent, saved] : ancestor_pairs(sent_path, saved_path)) save_folder(sent, saved);
}

void TakenNames::taken_mark_path(std::string_view saved_path, std::string_view sent_path) {
  for (const auto& [sent, saved] : ancestor_pairs(sent_path, saved_path)) taken_mark(compare_form(saved), sent);
  taken_files_.insert(compare_form(saved_path));
}

bool TakenNames::taken_path_is_free(std::string_view saved_path, std::string_view sent_path) const {
  const std::string key = compare_form(saved_path);
  if (taken_files_.contains(key)) return false;
  // A file cannot go where a folder already has an owner.
  if (auto id = id_of(key); id && folder_owners_.contains(*id)) return false;
  for (const auto& [sent, saved] : ancestor_pairs(sent_path, saved_path)) {
    if (!folder_place_fits(compare_form(saved), sent)) return false;
  }
  return true;
}

}  // namespace brennoak::core::download
