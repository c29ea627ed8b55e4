// The shortcut grammar: a parsed shortcut always has Ctrl or Alt and a key from the
// allowed set, and parsing its canonical spelling gives it back.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "settings/hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvl::settings;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hk = ParseHotkey(text);
  if (!hk.ok()) {
    CVL_FUZZ_CHECK(!hk.error().text().empty());
    return 0;
  }
  CVL_FUZZ_CHECK(hk->ctrl || hk->alt);
  const std::string& k = hk->key;
  bool letter = k.size() == 1 && k[0] >= 'A' && k[0] <= 'Z';
  bool digit = k.size() == 1 && k[0] >= '0' && k[0] <= '9';
  bool fkey = k.size() >= 2 && k.size() <= 3 && k[0] == 'F';
  CVL_FUZZ_CHECK(letter || digit || fkey);
  std::string canon;
  if (hk->ctrl) canon += "Ctrl+";
  if (hk->alt) canon += "Alt+";
  if (hk->shift) canon += "Shift+";
  if (hk->win) canon += "Win+";
  canon += k;
  auto again = ParseHotkey(canon);
  CVL_FUZZ_CHECK(again.ok() && again.value() == hk.value());
  return 0;
}
