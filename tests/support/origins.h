#pragma once
// The site origins the tests' bridges and windows are made for.

namespace cvl::test_support {

inline constexpr const char* kLifeOrigin = "https://life.example.com";
inline constexpr const char* kSiteOrigin = "https://site.test";

}  // namespace cvl::test_support
