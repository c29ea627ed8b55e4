/*
 * Splits URLs into their parts, converts percent escapes and compares origins. ParseUrl peels the
 * text step by step: fragment, scheme, query, then user and host, which leaves the path. Each step
 * shortens rest, so the order decides which delimiter wins. The host keeps its port, and both
 * Origin and IsSameOrigin build on that.
 */
#include "base/url.h"

#include <cctype>

#include "base/json/json.h"

namespace cvl {

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error UrlError(std::string_view raw, std::string_view what) {
  return Error("parse \"" + std::string(raw) + "\": " + std::string(what));
}

// Characters a host may hold as they are; anything else must be percent-escaped.
bool HostCharOk(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      // Bytes outside ASCII pass, so a host may hold UTF-8 text as written.
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

bool Unescape(std::string_view s, std::string& out, bool host) {
  if (host) {
    // Escaped bytes may be anything; only what stands as written is checked.
    for (char c : s) {
      if (c != '%' && !HostCharOk(c)) return false;
    }
  }
  return PercentDecode(s, out);
}

// Takes what follows the host, colon included: empty text, a lone colon and :8080 pass, while 8080
// and :80a do not.
bool ValidPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      // Allowed because ParseUrl splits at the last @, so a@b@c has the user a@b and the host c.
      case '@':
        continue;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) continue;
        return false;
    }
  }
  return true;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  // The output is emptied first, so the input must not be a view of it. On failure it holds what
  // was decoded up to that point.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two more characters must follow. For %4 the test is 0 + 2 >= 2 and decoding fails; %41 has
      // size 3 and goes on to 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int hi = Unhex(in[i + 1]), lo = Unhex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string PercentEncode(std::string_view in, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() * 3);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xC3 becomes %C3.
  for (unsigned char c : in) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      // A literal plus still becomes %2B, so the two stay apart.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return UrlError(raw, "invalid control character in URL");
  }
  Url u;
  std::string_view rest = raw;
  // Cut first, since a fragment may itself hold a question mark, colon or slash.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    if (!Unescape(rest.substr(h + 1), u.fragment, false))
      return UrlError(raw, "invalid URL escape");
    rest = rest.substr(0, h);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with one of these, so the text is read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return UrlError(raw, "missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      // Lower case here lets Origin and IsSameOrigin compare schemes as plain text.
      for (char& s : u.scheme)
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s + 32);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // Kept encoded: decoding now would turn %26 into an & that looks like a separator.
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // For example, localhost:8080 ends here with the scheme localhost and the opaque part 8080,
      // which is not decoded.
      u.opaque.assign(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // Without a scheme, a colon ahead of the first slash is refused: 1a:b fails, ./a:b passes.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return UrlError(raw, "first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    if (slash != std::string_view::npos) auth = auth.substr(0, slash);
    std::string_view host = auth;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view ui = auth.substr(0, at);
      if (!ValidUserinfo(ui)) return UrlError(raw, "net/url: invalid userinfo");
      u.has_user = true;
      if (!Unescape(ui, u.user, false)) return UrlError(raw, "invalid URL escape");
      host = auth.substr(at + 1);
    }
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
    // closing bracket.
    if (!host.empty() && host[0] == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return UrlError(raw, "missing ']' in host");
      if (!ValidPort(host.substr(close + 1))) return UrlError(raw, "invalid port after host");
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
      if (!ValidPort(host.substr(c))) return UrlError(raw, "invalid port after host");
    }
    if (!Unescape(host, u.host, true)) return UrlError(raw, "invalid character in host name");
  }
  if (!Unescape(rest, u.path, false)) return UrlError(raw, "invalid URL escape");
  return u;
}

std::string Url::Origin() const {
  if (IsOpaque() || host.empty()) return {};
  std::string h = host;
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view defaultPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  // Under https, a:443 becomes a, while a:8443 keeps its port.
  if (!defaultPort.empty() && h.ends_with(defaultPort)) h.resize(h.size() - defaultPort.size());
  return scheme + "://" + h;
}

bool IsSameOrigin(const Url& start, std::string_view origin) {
  auto r = ParseUrl(origin);
  if (!r.ok()) return false;
  const Url& u = r.value();
  // Text that names a user, or has no host, never matches.
  if (u.IsOpaque() || u.has_user || u.host.empty()) return false;
  // The port is part of host, so a:81 and a:82 differ.
  return u.scheme == start.scheme && json::EqualFold(u.host, start.host);
}

}  // namespace cvl
