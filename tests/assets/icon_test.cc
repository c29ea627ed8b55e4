// The application icon is built into the program: an ELF file carries none, and the
// tray and notifications draw it from here.
#include <gtest/gtest.h>

#include "assets/embedded.h"

namespace cvl::assets {
namespace {

TEST(BuiltInIconTest, IsA64PixelPngWithAlpha) {
  auto png = ReadBuiltIn("icons/app-64.png");
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  auto be32 = [&](size_t at) {
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*png)[i])); };
    return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
  };
  EXPECT_EQ(be32(16), 64u);
  EXPECT_EQ(be32(20), 64u);
  EXPECT_EQ((*png)[25], 6) << "RGBA";
}

}  // namespace
}  // namespace cvl::assets
