#pragma once
// The signed release statement and the strict rules for everything in it.
//
// A manifest is a JSON object of exactly two members, each a base64 string (standard
// alphabet, padded, nothing else):
//
//   {"statement": "<base64 of the statement bytes>", "signature": "<base64, 64 bytes>"}
//
// The signature is Ed25519 over the statement bytes exactly as they decode, so no
// re-encoding can change what was signed. The statement is a JSON object (UTF-8) of
// exactly these members:
//
//   app_id    string   the application identifier the release belongs to
//   platform  string   e.g. "linux-amd64"; a build never takes another platform's program
//   version   string   three dot-separated numbers, no leading zeros, at most six digits each
//   size      integer  the program's length in bytes, 1 to 1 GiB
//   sha256    string   64 small hex digits of the program's SHA-256
//   url       string   where the program is, on the manifest's own origin
//   expires   integer  seconds since 1970 (UTC) after which the statement is stale
//   key_id    string   the id of the key that signed it ([a-z0-9-], at most 32)
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "base/result.h"
#include "host/updater.h"

namespace cvl::host::selfupdate {

using host::UpdateKey;

inline constexpr std::size_t kManifestCap = 64 * 1024;
inline constexpr std::int64_t kMaxProgramSize = std::int64_t{1} << 30;
// How far ahead of now a statement may expire: at most 90 days. A longer one is refused
// as "cannot check", and the release tool never signs one.
inline constexpr std::int64_t kMaxStatementLifetimeSeconds = 90LL * 24 * 3600;

struct Version {
  std::array<std::uint32_t, 3> parts{};
  auto operator<=>(const Version&) const = default;
};

// Three numbers "a.b.c", each 0 or without leading zeros, at most six digits.
Result<Version> ParseVersion(std::string_view text);
std::string ToString(const Version& v);

// An absolute http(s) URL of a strict form: a lower-case host name or IPv4 address,
// an optional port, and a path of letters, digits and "-._~/" without "." or ".."
// segments or empty ones; no user, query or fragment. `origin` is "scheme://host[:port]".
struct CheckedUrl {
  std::string scheme;
  std::string origin;
  std::string host;  // without the port
  std::string text;
};
Result<CheckedUrl> CheckUrl(std::string_view text);
// Plain http is accepted only for a loopback host and only when `allow_loopback_http`.
Status CheckScheme(const CheckedUrl& url, bool allow_loopback_http);

struct Statement {
  std::string app_id;
  std::string platform;
  Version version;
  std::int64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  CheckedUrl url;
  std::int64_t expires = 0;  // seconds since 1970
  std::string key_id;
};

// Checks the signature of `manifest` against the trusted `keys` before reading anything
// of the statement, then parses the statement strictly; the statement must name the
// key that signed it. Expiry, app id, platform and origin are the caller's to compare.
// Nothing of a refused manifest appears in the error.
Result<Statement> OpenManifest(std::string_view manifest, const std::vector<UpdateKey>& keys);

// Whether `pem` is an Ed25519 public key.
Status CheckPublicKey(std::string_view pem);
// Whether `keys` is a usable set: one key at least, a few at most, ids well formed and
// distinct, each an Ed25519 public key.
Status CheckKeys(const std::vector<UpdateKey>& keys);

// Strict base64: standard alphabet, padding, no white space, unused bits zero.
Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// The SHA-256 of the file open at `fd`, read with pread from its start to `size`
// bytes; an error when the file is shorter or a read fails.
Result<std::array<unsigned char, 32>> HashOpenFile(int fd, std::int64_t size);

std::string Hex(const std::array<unsigned char, 32>& bytes);
// 64 small hex digits ("0"-"9", "a"-"f") and nothing else.
Result<std::array<unsigned char, 32>> ParseSha256(std::string_view hex);

}  // namespace cvl::host::selfupdate
