/*
 * Brings screen content into one form, rows of packed 8-bit RGB bytes, and measures it there.
 * Pixels come either from a PNG, which ImageMagick's convert turns into a temporary PPM that is
 * parsed here, or from a live X window, whose pixels are unpacked through the visual's channel
 * masks. Writing goes the other way, from PPM to PNG. The measures work on the byte array alone,
 * so they treat both sources alike.
 */
#include "pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "harness.h"

namespace cvl::e2e {

bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Does no range check: x must lie in 0 to width-1 and y in 0 to height-1. With width 10, the pixel
// (3, 2) starts at byte (2*10 + 3)*3 = 69.
Rgb Image::At(int x, int y) const {
  size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

size_t Image::Count(Rgb colour, int tolerance) const {
  return Count(colour, tolerance, 0, 0, width, height);
}

// The rectangle is clipped to the image, so it may hang over an edge: x0 = -5 with w = 10 looks at
// columns 0 to 4. One wholly outside counts 0.
size_t Image::Count(Rgb colour, int tolerance, int x0, int y0, int w, int h) const {
  size_t n = 0;
  for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
      if (Near(At(x, y), colour, tolerance)) ++n;
    }
  }
  return n;
}

size_t Image::DistinctColours() const {
  std::unordered_set<std::uint32_t> seen;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    seen.insert((static_cast<std::uint32_t>(rgb[i]) << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
  }
  return seen.size();
}

double Image::MeanLuma() const {
  double sum = 0;
  size_t n = rgb.size() / 3;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    sum += 0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2];
  // The weights add up to 1, so pure white gives 255; an image without pixels gives 0 instead of
  // dividing by zero.
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

std::optional<Image> ReadPng(const std::string& path, std::string& error) {
  std::string ppm = path + ".ppm";
  Process convert;
  if (!convert.Start({"/usr/bin/convert", path, "-depth", "8", "ppm:" + ppm}, {}, ppm + ".out")) {
    error = "cannot run /usr/bin/convert (ImageMagick)";
    return std::nullopt;
  }
  auto code = convert.Wait(std::chrono::seconds(30));
  std::string data = ReadFile(ppm);
  std::error_code ec;
  // Removed before the exit code is looked at, so a failed conversion leaves no PPM behind either.
  std::filesystem::remove(ppm, ec);
  if (!code || *code != 0) {
    // The output file holds convert's own message, so it has to be read before it is removed.
    error = "convert failed: " + ReadFile(ppm + ".out");
    std::filesystem::remove(ppm + ".out", ec);
    return std::nullopt;
  }
  std::filesystem::remove(ppm + ".out", ec);
  // "P6", width, height, the largest value, one blank, then the pixels.
  Image img;
  int max = 0, used = 0;
  // %n is not counted in sscanf's result, so 3 means that all three numbers were read.
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &img.width, &img.height, &max, &used) != 3 ||
      max != 255 || img.width <= 0 || img.height <= 0) {
    error = "not a PPM of 8-bit pixels";
    return std::nullopt;
  }
  // For "P6\n2 1\n255\n", used is 10 and the pixels start at byte 11; 2*1*3 = 6 bytes must follow,
  // so 17 in all.
  size_t start = static_cast<size_t>(used) + 1;
  size_t size = static_cast<size_t>(img.width) * img.height * 3;
  if (data.size() < start + size) {
    error = "the PPM is cut short";
    return std::nullopt;
  }
  img.rgb.assign(data.begin() + static_cast<long>(start),
                 data.begin() + static_cast<long>(start + size));
  return img;
}

std::string WritePng(const Image& img, const std::string& path) {
  std::string ppm = path + ".ppm";
  {
    std::string header =
        "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    FILE* f = std::fopen(ppm.c_str(), "wb");
    if (f == nullptr) return "cannot write " + ppm;
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fwrite(img.rgb.data(), 1, img.rgb.size(), f) == img.rgb.size();
    // fclose comes first in the condition so that the file is closed even after a failed write. It
    // also flushes, so a full disk may only show here, and convert needs the complete file.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return "cannot write " + ppm;
  }
  Process convert;
  std::string out = path + ".out";
  std::string error;
  if (!convert.Start({"/usr/bin/convert", ppm, path}, {}, out)) {
    error = "cannot run /usr/bin/convert (ImageMagick)";
  } else if (auto code = convert.Wait(std::chrono::seconds(30)); !code || *code != 0) {
    error = "convert failed: " + ReadFile(out);
  }
  std::error_code ec;
  std::filesystem::remove(ppm, ec);
  std::filesystem::remove(out, ec);
  return error;
}

namespace {

// Xlib's default handler ends the process on a protocol error; this one lets the failed call
// return instead.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

// The shift that brings a channel mask's lowest bit to bit 0, and the mask's width.
void MaskShape(unsigned long mask, int& shift, int& bits) {
  // 0xff0000 gives shift 16 and 8 bits, 0x07e0 gives shift 5 and 6 bits.
  shift = 0;
  bits = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  while (mask & 1) {
    mask >>= 1;
    ++bits;
  }
}

}  // namespace

Capturer::Capturer() : display_(XOpenDisplay(nullptr)) {}

Capturer::~Capturer() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<Image> Capturer::Capture(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  if (d == nullptr) return std::nullopt;
  // The window may go away while it is read; that is no answer, not the end of the test.
  auto previous = XSetErrorHandler(IgnoreXError);
  XWindowAttributes attrs{};
  XImage* x = nullptr;
  // XGetImage fails with an error on a window that is not viewable, so the map state is checked
  // first.
  if (XGetWindowAttributes(d, window, &attrs) && attrs.map_state == IsViewable) {
    x = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                  static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  }
  // Flushes out errors still on their way while the ignoring handler is in place; the handler is
  // shared by the whole process, so the previous one is put back.
  XSync(d, False);
  XSetErrorHandler(previous);
  if (x == nullptr) return std::nullopt;
  Image img;
  img.width = x->width;
  img.height = x->height;
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  int rs, rb, gs, gb, bs, bb;
  MaskShape(x->red_mask, rs, rb);
  MaskShape(x->green_mask, gs, gb);
  MaskShape(x->blue_mask, bs, bb);
  auto channel = [](unsigned long p, int shift, int bits) {
    unsigned long v = (p >> shift) & ((1ul << bits) - 1);
    // Wider channels keep their top 8 bits, 10-bit 1023 becoming 255; narrower ones are stretched
    // to the full range, 5-bit 16 becoming 16*255/31 = 131.
    return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
  };
  size_t i = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int xx = 0; xx < img.width; ++xx) {
      unsigned long p = XGetPixel(x, xx, y);
      img.rgb[i++] = channel(p, rs, rb);
      img.rgb[i++] = channel(p, gs, gb);
      img.rgb[i++] = channel(p, bs, bb);
    }
  }
  XDestroyImage(x);
  return img;
}

std::string Describe(Rgb c) {
  char out[8];
  // The masks hold each channel to two hex digits, so the text is 7 characters and, with its
  // terminator, just fits.
  std::snprintf(out, sizeof out, "#%02x%02x%02x", c.r & 0xff, c.g & 0xff, c.b & 0xff);
  return out;
}

}  // namespace cvl::e2e
