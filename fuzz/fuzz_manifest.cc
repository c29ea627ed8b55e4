// The update manifest, as a hostile update origin may serve it: the envelope read before
// any signature check, and (first byte odd) the statement itself, signed with the key
// the shell trusts, as a compromised signer could write it. Any text either fails or
// yields a statement whose every member is within its rules.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "host/selfupdate/statement.h"
#include "selfupdate/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvl::host::selfupdate;
  static const cvl::testing::SigningKey key;
  static const std::vector<UpdateKey> keys = {{"fuzz-1", key.PublicPem()}};
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string manifest = (data[0] & 1) ? cvl::testing::SignedManifest(text, key) : text;
  auto s = OpenManifest(manifest, keys);
  if (!s.ok()) return 0;
  CVL_FUZZ_CHECK(manifest.size() <= kManifestCap);
  CVL_FUZZ_CHECK(s->size >= 1 && s->size <= kMaxProgramSize);
  CVL_FUZZ_CHECK(s->expires >= 1);
  CVL_FUZZ_CHECK(s->key_id == "fuzz-1");
  CVL_FUZZ_CHECK(ParseVersion(ToString(s->version)).ok());
  CVL_FUZZ_CHECK(CheckUrl(s->url.text).ok());
  CVL_FUZZ_CHECK(ParseSha256(Hex(s->sha256)).ok());
  return 0;
}
