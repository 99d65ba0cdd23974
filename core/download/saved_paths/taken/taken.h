// The bookkeeping of one planning run of saved places: which file places are given out, which
// sent folder owns each folder place, and where each sent folder is saved. Folder texts are
// interned to 32-bit ids; every map hashes with a key drawn at random once per process, so a
// listing cannot be made to collide on purpose. Memory only; one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/download/saved_names/saved_names.h"

namespace brennoak::core::download {

// SipHash (libsodium's crypto_shorthash) of a text under the process's random key.
struct KeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const;
};
struct KeyedIdHash {
  std::size_t operator()(std::uint32_t id) const;
};
namespace detail {
// The process's key, drawn once; for tests.
std::span<const unsigned char> process_hash_key();
}  // namespace detail

// The pairs (first k names of `first`, first k names of `second`) for every k below the smaller
// number of names.
std::vector<std::pair<std::string, std::string>> ancestor_pairs(std::string_view first, std::string_view second);

class TakenNames {
 public:
  explicit TakenNames(NameRules rules) : rules_(rules) {}

  // The text's compare form: the full lower-case form on a case-insensitive folder.
  std::string compare_form(std::string_view text) const;

  std::uint32_t taken_folder_index(std::string_view text);
  std::optional<std::string> taken_lookup(std::string_view sent_folder) const;
  bool folder_place_fits(std::string_view place_compare, std::string_view sent_folder) const;
  void taken_mark(std::string_view place_compare, std::string_view sent_folder);
  void taken_mark_exact(std::string_view sent_path, std::string_view saved_path);
  void taken_mark_path(std::string_view saved_path, std::string_view sent_path);
  bool taken_path_is_free(std::string_view saved_path, std::string_view sent_path) const;
  // saved_folders: records sent folder -> folder place unless the sent folder has one.
  void save_folder(std::string_view sent_folder, std::string_view place);
  // Whether the compare form of a place is a file place given out.
  bool file_taken(std::string_view place_compare) const { return taken_files_.contains(place_compare); }

 private:
  std::optional<std::uint32_t> id_of(std::string_view text) const;

  NameRules rules_;
  std::deque<std::string> folders_;  // id -> text; a deque keeps the texts where they are
  std::unordered_map<std::string_view, std::uint32_t, KeyedTextHash, std::equal_to<>> folder_ids_;
  std::unordered_set<std::string, KeyedTextHash, std::equal_to<>> taken_files_;
  std::unordered_map<std::uint32_t, std::uint32_t, KeyedIdHash> folder_owners_;
  std::unordered_map<std::uint32_t, std::uint32_t, KeyedIdHash> saved_folders_;
};

}  // namespace brennoak::core::download
