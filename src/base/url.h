#pragma once
#include <string>
#include <string_view>

#include "base/result.h"

namespace cvl {

// A parsed URL, in the usual web sense: the scheme is lowered to small letters, the
// host keeps any port (so "a.com:443" and "a.com" differ), a URL whose scheme is not
// followed by a slash is opaque ("mailto:x").
struct Url {
  std::string scheme;
  std::string opaque;
  bool has_user = false;  // user information was given, even an empty one ("https://@a")
  std::string user;
  std::string host;
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;  // unescaped

  bool IsOpaque() const { return !opaque.empty(); }
  // The origin as engines write origins: the host in small letters, no default port,
  // no path. Empty for an opaque URL or one without a host.
  std::string Origin() const;
};

Result<Url> ParseUrl(std::string_view raw);

// Undoes %XX escapes into `out`; with `plus_is_space` also "+" (query components).
// False on a broken escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space = false);

// Escapes every byte but the unreserved ones (letters, digits, "-", "_", ".", "~") as
// %XX with capital hex digits; with `space_as_plus` a blank becomes "+" (query
// components). The output holds no "/", so it is also safe as a file name.
std::string PercentEncode(std::string_view in, bool space_as_plus = false);

// Whether `origin` names the same scheme and host (with port, ignoring case) as
// `start`, carries no user information and is no opaque URL.
bool IsSameOrigin(const Url& start, std::string_view origin);

}  // namespace cvl
