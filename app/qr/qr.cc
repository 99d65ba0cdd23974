/*
 * Turns a link into a square grid of dark and light modules and draws that grid as SVG text or as
 * RGBA pixels. The quiet zone is added once, while the grid is built, so both renderers only walk
 * the cells.
 */
#include "app/qr/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace brennoak::app::qr {

std::expected<QrGrid, std::string> qr_modules(std::string_view link) {
  std::string text(link);
  // Cleared first, so that the value read after a failure comes from the encoder and not from an
  // earlier call.
  errno = 0;
  // Byte mode as the hint; the encoder still splits numeric and alphanumeric runs off.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    switch (errno) {
      case ERANGE: return std::unexpected(std::string("data too long"));
      case EINVAL: return std::unexpected(std::string("invalid character"));
      default: return std::unexpected(std::string("data too long"));
    }
  }
  int w = code->width;
  QrGrid grid;
  // The margin is added on both sides: a symbol 21 wide with a margin of 4 would give 21 + 8 = 29.
  grid.n = w + 2 * kQuietZoneModules;
  grid.cells.assign(static_cast<std::size_t>(grid.n) * grid.n, 0);
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      // The encoder packs several flags into each byte; only the lowest bit says whether the
      // module is dark.
      if (code->data[y * w + x] & 1) {
        grid.cells[static_cast<std::size_t>(y + kQuietZoneModules) * grid.n + x +
                   kQuietZoneModules] = 1;
      }
    }
  }
  return grid;
}

std::string render_qr_svg(const QrGrid& grid) {
  std::string n = std::to_string(grid.n);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + n + "\" height=\"" + n +
                    "\" fill=\"#fff\"/><path d=\"";
  for (int y = 0; y < grid.n; ++y) {
    for (int x = 0; x < grid.n; ++x) {
      // Light modules need no path, as the white rectangle already lies beneath. A dark one at
      // column 3, row 5 becomes "M3 5h1v1h-1z", a closed unit square.
      if (!grid.dark(x, y)) continue;
      out += 'M';
      out += std::to_string(x);
      out += ' ';
      out += std::to_string(y);
      out += "h1v1h-1z";
    }
  }
  out += "\" fill=\"#000\"/></svg>";
  return out;
}

shell::RgbaImage render_qr_image(const QrGrid& grid) {
  shell::RgbaImage image;
  image.width = image.height = grid.n * kModulePixels;
  image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Integer division maps pixels back to modules: at 8 pixels a module, pixels 0 to 7 read
      // module 0 and pixel 8 reads module 1.
      unsigned char v = grid.dark(x / kModulePixels, y / kModulePixels) ? 0 : 255;
      image.pixels.insert(image.pixels.end(), {v, v, v, 255});
    }
  }
  return image;
}

}  // namespace brennoak::app::qr
