/*
 * Walks the text one decoded character at a time, swapping marked characters for an ASCII escape
 * and copying everything else, ill-formed bytes included, exactly as it came.
 */
#include "core/shown_text/shown_text.h"

#include <cstdio>

#include "platform/encoding/utf8.h"

namespace brennoak::core {
namespace {
bool escaped(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const encoding::Utf8Char c = encoding::next_utf8(text, pos);
    if (c.well_formed && escaped(c.value)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c.value));
      out += buf;
    } else {
      out.append(text.substr(pos, c.size));
    }
    pos += c.size;
  }
  return out;
}

}  // namespace brennoak::core
