// A sharing link's QR code: the module grid (error-correction level L, the smallest version,
// a quiet zone of 4 modules), rendered as SVG text for the share window and as an RGBA picture
// for the clipboard. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"

namespace brennoak::app::qr {

inline constexpr int kQuietZoneModules = 4;
inline constexpr int kModulePixels = 8;

struct QrGrid {
  int n = 0;                        // the symbol's width plus the quiet zone on both sides
  std::vector<std::uint8_t> cells;  // n rows of n cells, 1 dark
  bool dark(int x, int y) const { return cells[static_cast<std::size_t>(y) * n + x] != 0; }
};

// The encoder's text on failure ("data too long", ...).
std::expected<QrGrid, std::string> qr_modules(std::string_view link);
std::string render_qr_svg(const QrGrid& grid);
shell::RgbaImage render_qr_image(const QrGrid& grid);

}  // namespace brennoak::app::qr
