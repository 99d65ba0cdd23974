/*
 * Checks the QR grid and both of its renderings, against fixed facts of the QR standard and
 * against each other. The tests start from qr_modules; the SVG and image tests pass its grid to a
 * renderer and compare the output with the grid's own numbers. They share nothing but the link
 * text, so their order does not matter.
 */
#include "app/qr/qr.h"

#include <gtest/gtest.h>

namespace brennoak::app::qr {
namespace {

const std::string kLink =
    "https://brennoak.app/s/#AEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQ.CAIBAEAQCAIBAEAQ";

TEST(Qr, TheGridHasAQuietZoneAndStartsWithTheFinderPattern) {
  auto grid = qr_modules(kLink);
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_GE(grid->n, 29);
  // A version v symbol is 17 + 4v modules wide, so without the quiet zone and 17 the rest divides
  // by 4: version 1 gives 29 - 8 - 17 = 4.
  EXPECT_EQ((grid->n - 8 - 17) % 4, 0) << "a QR symbol's width plus 8";
  for (int i = 0; i < grid->n; ++i) {
    for (int b = 0; b < 4; ++b) {
      EXPECT_FALSE(grid->dark(i, b));
      EXPECT_FALSE(grid->dark(i, grid->n - 1 - b));
      EXPECT_FALSE(grid->dark(b, i));
      EXPECT_FALSE(grid->dark(grid->n - 1 - b, i));
    }
  }
  // The top-left finder: a dark 7 x 7 ring around a light ring around a dark 3 x 3 centre.
  EXPECT_TRUE(grid->dark(4, 4));
  // The quiet zone shifts the symbol by 4, so the finder covers 4 to 10 on both axes.
  EXPECT_TRUE(grid->dark(10, 10));
  EXPECT_FALSE(grid->dark(5, 5));
  EXPECT_TRUE(grid->dark(7, 7));
  // Level L at the smallest version: a short text fits version 1.
  EXPECT_EQ(qr_modules("hello")->n, 29);
  auto again = qr_modules(kLink);
  EXPECT_EQ(again->cells, grid->cells) << "the same link, the same grid";
}

TEST(Qr, SvgForm) {
  auto grid = *qr_modules("hello");
  auto svg = render_qr_svg(grid);
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
      "shape-rendering=\"crispEdges\"><rect width=\"29\" height=\"29\" fill=\"#fff\"/><path "
      "d=\"M4 4h1v1h-1zM5 4h1v1h-1z";
  EXPECT_EQ(svg.substr(0, head.size()), head);
  EXPECT_TRUE(svg.ends_with("\" fill=\"#000\"/></svg>"));
  std::size_t squares = 0, dark = 0;
  // One closed 1 x 1 square is drawn per dark module, so counting this ending counts the modules
  // drawn.
  for (std::size_t at = 0; (at = svg.find("h1v1h-1z", at)) != std::string::npos; ++at) ++squares;
  for (auto c : grid.cells) dark += c;
  EXPECT_EQ(squares, dark);
  EXPECT_EQ(svg.find("M0 "), std::string::npos) << "nothing in the quiet zone";
}

TEST(Qr, ImageIsEightPixelsAModuleAndOpaque) {
  auto grid = *qr_modules(kLink);
  auto image = render_qr_image(grid);
  ASSERT_EQ(image.width, 8 * grid.n);
  ASSERT_EQ(image.height, 8 * grid.n);
  ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 4);
  auto pixel = [&](int x, int y) {
    const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return std::array<unsigned char, 4>{p[0], p[1], p[2], p[3]};
  };
  using P = std::array<unsigned char, 4>;
  // Module 4 starts at pixel 4 * 8 = 32; pixel 31 still belongs to the quiet zone.
  EXPECT_EQ(pixel(32, 32), (P{0, 0, 0, 255}));
  EXPECT_EQ(pixel(31, 32), (P{255, 255, 255, 255}));
  EXPECT_EQ(pixel(32, 31), (P{255, 255, 255, 255}));
  for (int i = 0; i < image.width; i += 7) {
    EXPECT_EQ(pixel(i, 0), (P{255, 255, 255, 255}));
    EXPECT_EQ(pixel(image.width - 1, i), (P{255, 255, 255, 255}));
  }
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) ASSERT_EQ(image.pixels[i], 255);
  EXPECT_EQ(render_qr_image(*qr_modules("hello")).width, 232);
}

TEST(Qr, ALinkTooLongForAnyVersion) {
  // Lower-case letters need byte mode, which holds at most 2953 bytes at level L.
  auto grid = qr_modules(std::string(3000, 'x'));
  ASSERT_FALSE(grid);
  EXPECT_EQ(grid.error(), "data too long");
}

}  // namespace
}  // namespace brennoak::app::qr
