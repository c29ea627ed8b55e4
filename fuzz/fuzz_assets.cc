// The asset handler with fuzzed methods, paths and queries. It never reads the file
// system: every body is empty, a short error text, a built-in file, or the offline
// page rendered for the same query.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>

#include "assets/assets.h"
#include "assets/embedded.h"
#include "fuzz_support.h"

namespace {
using namespace cvl;

const assets::FallbackAssets& Handler() {
  static const assets::FallbackAssets a =
      assets::FallbackAssets::New("https://life.example.com").value();
  return a;
}

bool IsBuiltIn(const std::string& body) {
  for (const assets::EmbeddedFile& f : assets::EmbeddedFiles())
    if (f.data == body) return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "get"};
  host::AssetRequest req;
  req.method = in.ConsumeBool() ? std::string(kMethods[in.ConsumeIntegralInRange<int>(0, 5)])
                                : in.ConsumeRandomLengthString(8);
  req.query = in.ConsumeRandomLengthString(256);
  req.path = in.ConsumeRemainingBytesAsString();

  host::AssetResponse r = Handler().Serve(req);
  CVL_FUZZ_CHECK(r.status == 200 || r.status == 403 || r.status == 404 || r.status == 405 ||
                 r.status == 500);
  if (r.status != 200) {
    CVL_FUZZ_CHECK(r.body.size() < 64);
    return 0;
  }
  CVL_FUZZ_CHECK(req.method == "GET" || req.method == "HEAD");
  if (req.method == "HEAD" || IsBuiltIn(r.body)) return 0;
  host::AssetResponse offline = Handler().Serve({"GET", "/offline.html", req.query});
  CVL_FUZZ_CHECK(offline.status == 200 && r.body == offline.body);
  return 0;
}
