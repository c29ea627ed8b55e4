// The in-site path rule: whatever passes must stay on the start origin when resolved
// against it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "bridge/protocol/rules.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!cvl::bridge::protocol::IsSitePath(path)) return 0;
  CVL_FUZZ_CHECK(!path.empty() && path[0] == '/');
  CVL_FUZZ_CHECK(path.size() < 2 || (path[1] != '/' && path[1] != '\\'));
  for (char c : path)
    CVL_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '\\');
  // A stray '%' makes no valid URL for the strict parser; a browser keeps it as it is.
  auto u = cvl::ParseUrl("https://life.example.com" + std::string(path));
  if (u.ok()) CVL_FUZZ_CHECK(u->host == "life.example.com" && !u->has_user);
  return 0;
}
