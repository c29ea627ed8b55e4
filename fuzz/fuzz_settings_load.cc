// Loading settings.json: any file content loads without fault, and the text written
// for the loaded settings loads back to the same settings and the same text.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "settings/store.h"

namespace {
const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/cvl-fuzz-settings-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    return std::string(d);
  }();
  return dir;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvl::settings;
  const std::string path = Dir() + "/settings.json";
  WriteFile(path, data, size);
  Loaded first = SettingsStore::Load(path);
  CVL_FUZZ_CHECK(first.store && first.existed);
  Settings s = first.store->Snapshot();
  CVL_FUZZ_CHECK(IsValid(s));

  auto text = FileText(s);
  if (!text.ok()) return 0;  // a number JSON cannot hold: never written
  WriteFile(path, reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  Loaded second = SettingsStore::Load(path);
  Settings back = second.store->Snapshot();
  CVL_FUZZ_CHECK(back == s);
  auto again = FileText(back);
  CVL_FUZZ_CHECK(again.ok() && again.value() == text.value());
  return 0;
}
