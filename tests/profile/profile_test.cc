/*
 * Checks the build profile compiled into this test binary: its fixed names, the origin and
 * manifest address that belong to the configured profile name, and the form of its one update key.
 * The tests share no state, since each reads Current() afresh. The key test strips the PEM frame
 * and runs the rest through the local Base64 decoder to look at the DER bytes.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace cvl::profile {
namespace {

// Gives an empty result for a character outside the alphabet, a line break included, so the key's
// Base64 has to sit on one line.
std::vector<std::uint8_t> DecodeBase64(std::string_view s) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Bits already written stay in `acc`, and the cast drops them. For "MC", 12 and 2 make 770
    // with 12 bits; 770 >> 4 is 48, the byte 0x30.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST(BuildProfile, NamesAndIdentity) {
  const BuildProfile& p = Current();
  EXPECT_EQ(p.app_name, "青柚盒随身助理");
  EXPECT_EQ(p.display_name, "青柚盒");
  EXPECT_EQ(p.app_id, "com.corvella.life");
  EXPECT_FALSE(p.is_dev_tools_enabled);
  EXPECT_EQ(kShellVersion, "1.2.6");
}

TEST(BuildProfile, OriginAndManifestOfTheConfiguredBuild) {
  const BuildProfile& p = Current();
  if (kProfileName == "demo") {
    EXPECT_EQ(p.start_origin, "http://127.0.0.1:47613");
  } else {
    ASSERT_EQ(kProfileName, "production");
    EXPECT_EQ(p.start_origin, "https://life.corvella.com");
  }
  EXPECT_EQ(p.update_manifest_url, p.start_origin + "/download/desktop/update/linux-amd64.json");
  EXPECT_NE(p.start_origin.back(), '/');
}

TEST(BuildProfile, UpdateKeyIsAnEd25519PublicKeyInPem) {
  ASSERT_EQ(Current().update_keys.size(), 1u);
  EXPECT_EQ(Current().update_keys[0].id, std::string(kProfileName) + "-1");
  const std::string& pem = Current().update_keys[0].pem;
  // 27 bytes of header, 60 of Base64 and 26 of footer.
  ASSERT_EQ(pem.size(), 113u);
  const std::string begin = "-----BEGIN PUBLIC KEY-----\n", end = "\n-----END PUBLIC KEY-----\n";
  ASSERT_EQ(pem.substr(0, begin.size()), begin);
  ASSERT_EQ(pem.substr(pem.size() - end.size()), end);
  auto der = DecodeBase64(pem.substr(begin.size(), pem.size() - begin.size() - end.size()));
  // SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (32 bytes) }.
  const std::vector<std::uint8_t> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                            0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  ASSERT_EQ(der.size(), 44u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), der.begin()));
}

}  // namespace
}  // namespace cvl::profile
