// UTF-8 reading for texts from outside: one character at a time, an ill-formed sequence read as
// U+FFFD (one for each maximal ill-formed part, as Unicode recommends). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brennoak::encoding {

struct Utf8Char {
  char32_t value;     // U+FFFD for an ill-formed sequence
  std::size_t size;   // bytes consumed, at least 1
  bool well_formed;
};

// The character at byte `pos` (pos < text.size()).
Utf8Char next_utf8(std::string_view text, std::size_t pos);

// Calls f(character, begin, end) for each character; stops when f answers false.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = next_utf8(text, pos);
    if (!f(c.value, pos, pos + c.size)) return;
    pos += c.size;
  }
}

void append_utf8(std::string& out, char32_t c);
// The text with every ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace brennoak::encoding
