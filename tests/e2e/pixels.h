#pragma once
// Screenshots as pixels: a PNG read back (through ImageMagick) and the few measures the
// tests judge a rendered page by.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvl::e2e {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// 0xRRGGBB
constexpr Rgb Hex(std::uint32_t v) {
  return Rgb{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
             static_cast<int>(v & 0xff)};
}

// Every channel within `tolerance`.
bool Near(Rgb a, Rgb b, int tolerance);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel

  Rgb At(int x, int y) const;
  // Pixels near `colour`, in the whole image or in the rectangle given.
  size_t Count(Rgb colour, int tolerance) const;
  size_t Count(Rgb colour, int tolerance, int x, int y, int w, int h) const;
  size_t DistinctColours() const;
  double MeanLuma() const;  // 0 to 255
};

// Reads a PNG file; nullopt with `error` set when it cannot.
std::optional<Image> ReadPng(const std::string& path, std::string& error);
// Writes `img` as a PNG file; empty on success, else why not.
std::string WritePng(const Image& img, const std::string& path);

// The pixels of a mapped top-level window, read straight from the X server: fast
// enough to catch a page that shows for a moment.
class Capturer {
 public:
  Capturer();
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;
  std::optional<Image> Capture(unsigned long window);

 private:
  void* display_ = nullptr;
};

// "#rrggbb", for messages.
std::string Describe(Rgb c);

}  // namespace cvl::e2e
