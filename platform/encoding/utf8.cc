/*
 * Decodes and encodes UTF-8 by hand. next_utf8 does the checking and says how far to advance;
 * lossy_utf8 walks a text with it, copying good sequences as bytes and writing U+FFFD through
 * append_utf8 for the rest.
 */
#include "platform/encoding/utf8.h"

namespace brennoak::encoding {

Utf8Char next_utf8(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const std::uint8_t c = s[0];
  if (c < 0x80) return {c, 1, true};
  // How many bytes must follow the first one.
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  char32_t value;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 1;
    value = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 2;
    value = c & 0x0f;
    // The narrowed second byte rules out overlong forms (e0, f0), surrogates (ed) and values above
    // U+10FFFF (f4) without checking the finished value.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 3;
    value = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {0xfffd, 1, false};
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const std::uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xbf;
    // The length test comes first so that s[k] is not read past the end. The size k leaves out the
    // offending byte, which is then read as a possible start.
    if (k >= left || s[k] < lo_k || s[k] > hi_k) return {0xfffd, k, false};
    value = (value << 6) | (s[k] & 0x3f);
  }
  return {value, n + 1, true};
}

// U+20AC takes the three-byte branch: 0xe2, 0x82, 0xac.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = next_utf8(text, pos);
    if (c.well_formed)
      out.append(text.substr(pos, c.size));
    else
      append_utf8(out, 0xfffd);
    pos += c.size;
  }
  return out;
}

}  // namespace brennoak::encoding
