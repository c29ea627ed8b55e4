/*
 * Turns untrusted manifest bytes into a checked Statement, and holds the strict parsers and the
 * file hashing that the update steps share. In OpenManifest, ParseObject opens the envelope,
 * DecodeBase64 recovers the signed bytes, Verify tries the keys in turn, and only after a match
 * are those bytes parsed, member by member, through the same strict helpers. That order matters:
 * everything before the match works on input that anyone could have written. Nothing here keeps
 * state between calls, and refusals come back as Error values.
 */
#include "host/selfupdate/statement.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace cvl::host::selfupdate {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}

// The three deleters let unique_ptr release OpenSSL objects on each early return, so the functions
// below need no cleanup paths.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The size cap comes first and also keeps the cast to int in range. The BIO reads `pem` in place,
// while the returned key is an object of its own and does not depend on `pem`.
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ReadKey(std::string_view pem) {
  if (pem.size() > 4096) return Error("更新公钥不是 Ed25519 公钥");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("更新公钥读不了");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A PEM block can hold a well-formed RSA or EC key too. Verify takes its algorithm from the key,
  // so the type has to be pinned here.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("更新公钥不是 Ed25519 公钥");
  }
  return key;
}

// The group order L of Ed25519, little-endian. A signature whose scalar half is not
// below it is another encoding of a valid one: some verifiers take it, none may.
constexpr unsigned char kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Compares from the most significant byte, index 31, down; the first byte that differs decides. A
// top byte of 0x0f is accepted at once and 0x11 refused, while 0x10 moves on to byte 30, where the
// order has 0 and any larger byte refuses.
bool ScalarIsCanonical(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

Status Verify(std::string_view statement, std::string_view signature, std::string_view pem) {
  auto key = ReadKey(pem);
  if (!key.ok()) return key.error();
  // Must stay ahead of the scalar check, which reads the 32 bytes from offset 32: the signature is
  // the point R followed by the scalar S.
  if (signature.size() != 64) return Error("更新清单的签名长度不对");
  auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  if (!ScalarIsCanonical(sig + 32)) return Error("更新清单的签名不是规范编码");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself. For the same reason the one-shot
  // EVP_DigestVerify is used and not update and final calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Error("验签准备失败");
  }
  // Only 1 means a match. A mismatch gives 0 and other failures may give a negative value, so a
  // plain truth test would accept those.
  if (EVP_DigestVerify(ctx.get(), sig, signature.size(),
                       reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1) {
    return Error("更新清单的签名不对");
  }
  return Ok();
}

// '=' yields -1 like any foreign character, which is how DecodeBase64 refuses padding in a wrong
// place.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

using Doc = rapidjson::GenericDocument<rapidjson::UTF8<>>;
using Value = rapidjson::Value;

// Whether arrays and objects in `text` nest deeper than `limit`, counted outside
// strings. The text may be anything: it is read before any signature is checked.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. After a backslash at
        // the very end, the index passes the size and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 4 the fifth open bracket returns true. Closers are not matched by kind;
      // text with a stray one is malformed and fails in the parser instead.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Manifest and statement are flat objects; anything nested deeper is refused unread.
constexpr int kMaxDepth = 4;

// Parses `text` as one JSON object whose member names are exactly `names`, each once.
// The parser works iteratively, so no input needs more stack than any other.
Result<std::unique_ptr<Doc>> ParseObject(std::string_view text,
                                         std::initializer_list<std::string_view> names,
                                         std::string_view what) {
  if (NestsDeeperThan(text, kMaxDepth)) return Error(std::string(what) + "嵌套太深");
  auto doc = std::make_unique<Doc>();
  // The length is passed because a string_view need not end in a zero byte. The encoding flag
  // makes invalid UTF-8 a parse error.
  doc->Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(),
                                                                                     text.size());
  if (doc->HasParseError() || !doc->IsObject()) {
    return Error(std::string(what) + "不是合格的 JSON 对象");
  }
  // RapidJSON keeps duplicate members side by side, so repeats have to be found here; otherwise a
  // lookup would quietly settle on one of them.
  std::set<std::string, std::less<>> seen;
  for (rapidjson::SizeType i = 0; i < doc->MemberCount(); ++i) {
    const auto& m = doc->MemberBegin()[i];
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    bool known = false;
    for (std::string_view n : names) known = known || n == name;
    if (!known || !seen.insert(std::string(name)).second) {
      return Error(std::string(what) + "有多余或重复的成员");
    }
  }
  // The names seen are known and distinct, so equal counts mean none is missing: an envelope with
  // only "statement" gives 1 against 2.
  if (seen.size() != names.size()) return Error(std::string(what) + "缺成员");
  return doc;
}

// The view points into `doc`, which must outlive it. `name` must be one that ParseObject has
// required, since operator[] may not be used for an absent member.
Result<std::string_view> StringMember(const Doc& doc, const char* name, std::string_view what) {
  const Value& v = doc[name];
  if (!v.IsString()) return Error(std::string(what) + "的 " + name + " 不是字符串");
  return std::string_view(v.GetString(), v.GetStringLength());
}

Result<std::int64_t> IntegerMember(const Doc& doc, const char* name, std::int64_t lo,
                                   std::int64_t hi) {
  const Value& v = doc[name];
  // IsInt64 is false for strings, for numbers written as 5.0 or 1e3, and for values beyond 64
  // bits. Both bounds are inclusive.
  if (!v.IsInt64() || v.GetInt64() < lo || v.GetInt64() > hi) {
    return Error(std::string("更新声明的 ") + name + " 不是范围内的整数");
  }
  return v.GetInt64();
}

bool IsName(std::string_view s, bool dots, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!(IsLower(c) || IsDigit(c) || c == '-' || (dots && c == '.'))) return false;
  }
  return true;
}

}  // namespace

// Every malformed case breaks out to the one error at the end. "1.20.3" gives 1, 20, 3; "1.02.3"
// stops at the leading zero, and "1.2" stops where a second dot is due.
Result<Version> ParseVersion(std::string_view text) {
  Version v;
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    std::size_t len = i - start;
    // Six digits at most keep the value at 999999 or less, so the sum below cannot overflow.
    if (len == 0 || len > 6 || (len > 1 && text[start] == '0')) break;
    std::uint32_t n = 0;
    for (std::size_t k = start; k < i; ++k) n = n * 10 + static_cast<std::uint32_t>(text[k] - '0');
    v.parts[part++] = n;
    if (part == 3) {
      if (i == text.size()) return v;
      break;
    }
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  return Error("版本号格式不对");
}

std::string ToString(const Version& v) {
  return std::to_string(v.parts[0]) + "." + std::to_string(v.parts[1]) + "." +
         std::to_string(v.parts[2]);
}

// Splits at the first "://", the next '/' and the first ':' of the authority, then admits listed
// characters only. User names, queries, fragments and percent escapes therefore fail without
// checks of their own.
Result<CheckedUrl> CheckUrl(std::string_view text) {
  const Error bad("网址格式不对");
  if (text.size() > 1024) return bad;
  CheckedUrl u;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad;
  u.scheme = std::string(text.substr(0, sep));
  if (u.scheme != "https" && u.scheme != "http") return bad;
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  std::string_view host = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    // At most five characters, all digits by the loop below, keep std::stoi from throwing.
    // Refusing a leading zero rules out port 0 as well as a second spelling such as 0443.
    if (port.empty() || port.size() > 5 || port[0] == '0') return bad;
    for (char c : port) {
      if (!IsDigit(c)) return bad;
    }
    if (std::stoi(std::string(port)) > 65535) return bad;
  }
  // The empty test must come first, because front() and back() are undefined on an empty view.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos) {
    return bad;
  }
  for (char c : host) {
    if (!(IsLower(c) || IsDigit(c) || c == '-' || c == '.')) return bad;
  }
  // The path: "/" alone or segments of safe characters, none empty, "." or "..".
  if (path.size() > 1) {
    std::size_t i = 1;
    // The "<=" makes a trailing slash fail: for "/a/" the index reaches 3, the path's size, and
    // the last segment is empty. For "/a" it jumps from 1 to 3, past the size of 2, and the loop
    // ends.
    while (i <= path.size()) {
      std::size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      std::string_view seg = path.substr(i, end - i);
      if (seg.empty() || seg == "." || seg == "..") return bad;
      for (char c : seg) {
        if (!(IsLower(c) || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.' ||
              c == '_' || c == '~')) {
          return bad;
        }
      }
      i = end + 1;
    }
  }
  u.host = std::string(host);
  // The port stays as written, so an origin with an explicit :443 differs as text from the same
  // one without it.
  u.origin = u.scheme + "://" + std::string(authority);
  u.text = std::string(text);
  return u;
}

Status CheckScheme(const CheckedUrl& url, bool allow_loopback_http) {
  if (url.scheme == "https") return Ok();
  bool loopback = url.host == "127.0.0.1" || url.host == "localhost";
  if (allow_loopback_http && loopback) return Ok();
  return Error("更新只走 https");
}

Status CheckPublicKey(std::string_view pem) {
  auto key = ReadKey(pem);
  if (!key.ok()) return key.error();
  return Ok();
}

Result<std::string> DecodeBase64(std::string_view text) {
  const Error bad("base64 编码不合格");
  if (text.size() % 4 != 0) return bad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; anywhere else '=' reaches Base64Value and is refused.
    // Empty input skips the loop and decodes to empty output.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = Base64Value(text[i + k]);
      if (v[k] < 0) return bad;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad == 2) {
      // The bits that padding leaves unused must be zero, or several texts would decode to the
      // same bytes. "TQ==" gives 0x4D0000 and one byte, 0x4D; "TR==" gives 0x4D1000 and is
      // refused.
      if ((n & 0xFFFF) != 0) return bad;
    } else {
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
      if (pad == 1) {
        if ((n & 0xFF) != 0) return bad;
      } else {
        out.push_back(static_cast<char>(n & 0xFF));
      }
    }
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    std::size_t left = bytes.size() - i;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
    // overwrite the bits of the byte before it.
    if (left > 1) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// OpenManifest does not call this, so its caller has to. Distinct ids matter there: with two keys
// under one id, comparing key_id could not tell which of them signed.
Status CheckKeys(const std::vector<UpdateKey>& keys) {
  if (keys.empty()) return Error("没有可信的更新公钥");
  if (keys.size() > 8) return Error("可信的更新公钥太多");
  std::set<std::string, std::less<>> ids;
  for (const UpdateKey& k : keys) {
    if (!IsName(k.id, false, 32) || !ids.insert(k.id).second) {
      return Error("更新公钥的标识不合格或重复");
    }
    CVL_TRY_STATUS(CheckPublicKey(k.pem));
  }
  return Ok();
}

Result<Statement> OpenManifest(std::string_view manifest, const std::vector<UpdateKey>& keys) {
  // Bounds the work of parsing and decoding, all of which happens before a signature is checked.
  if (manifest.size() > kManifestCap) return Error("更新清单太大");
  auto envelope = CVL_TRY(ParseObject(manifest, {"statement", "signature"}, "更新清单"));
  auto statement_b64 = CVL_TRY(StringMember(*envelope, "statement", "更新清单"));
  auto signature_b64 = CVL_TRY(StringMember(*envelope, "signature", "更新清单"));
  std::string statement = CVL_TRY(DecodeBase64(statement_b64));
  std::string signature = CVL_TRY(DecodeBase64(signature_b64));
  // The signature tells which trusted key signed; the statement must say the same.
  const UpdateKey* signer = nullptr;
  std::optional<Error> refused;
  for (const UpdateKey& k : keys) {
    Status verified = Verify(statement, signature, k.pem);
    if (verified.ok()) {
      signer = &k;
      break;
    }
    // Keeps the first key's error for the report; later keys do not replace it. It stays unset
    // only when `keys` is empty, hence the fallback below.
    if (!refused) refused = verified.error();
  }
  if (signer == nullptr) return refused ? *refused : Error("没有可信的更新公钥");

  const char* what = "更新声明";
  auto doc = CVL_TRY(ParseObject(
      statement, {"app_id", "platform", "version", "size", "sha256", "url", "expires", "key_id"},
      what));
  Statement s;
  s.app_id = std::string(CVL_TRY(StringMember(*doc, "app_id", what)));
  if (!IsName(s.app_id, true, 128)) return Error("更新声明的 app_id 格式不对");
  s.platform = std::string(CVL_TRY(StringMember(*doc, "platform", what)));
  if (!IsName(s.platform, false, 32)) return Error("更新声明的 platform 格式不对");
  s.version = CVL_TRY(ParseVersion(CVL_TRY(StringMember(*doc, "version", what))));
  s.size = CVL_TRY(IntegerMember(*doc, "size", 1, kMaxProgramSize));
  // The upper bound is far below the 64-bit limit, which leaves room for arithmetic on the time.
  s.expires = CVL_TRY(IntegerMember(*doc, "expires", 1, std::int64_t{1} << 40));
  auto digest = ParseSha256(CVL_TRY(StringMember(*doc, "sha256", what)));
  if (!digest.ok()) return Error("更新声明的 sha256 格式不对");
  s.sha256 = *digest;
  auto url = CheckUrl(CVL_TRY(StringMember(*doc, "url", what)));
  if (!url.ok()) return Error("更新声明的 url 格式不对");
  s.url = std::move(*url);
  s.key_id = std::string(CVL_TRY(StringMember(*doc, "key_id", what)));
  // With keys "a" and "b", a statement that verifies under "b" but names "a" is refused, although
  // its signature is good.
  if (s.key_id != signer->id) return Error("更新声明说的签名钥匙不是签它的那把");
  return s;
}

// pread leaves the descriptor's offset alone. Bytes beyond `size` are not read or noticed, so a
// caller that needs the exact length compares it itself, as StagedIsIntact does.
Result<std::array<unsigned char, 32>> HashOpenFile(int fd, std::int64_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("算摘要准备失败");
  }
  std::vector<unsigned char> buf(1 << 20);
  std::int64_t at = 0;
  while (at < size) {
    // The last block is cut to what remains: with full reads, 2,500,000 bytes go as 1,048,576
    // twice and then 402,848.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size - at));
    ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("读暂存的新版失败：") + std::strerror(errno));
    // End of file before `size`. Without this exit `at` would stop growing and the loop would
    // never end.
    if (n == 0) return Error("暂存的新版比声明的短");
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return Error("算摘要失败");
  }
  return out;
}

Result<std::array<unsigned char, 32>> ParseSha256(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<unsigned char, 32> out{};
  if (hex.size() != 64) return Error("sha256 格式不对");
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("sha256 格式不对");
    // Two digits make one byte, high half first: "a3" is 10 * 16 + 3 = 163.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

// The inverse of ParseSha256. StartSwap passes the digest to the swap process in this form and
// ReadSwapEnv parses it back, so the digits must stay lower-case.
std::string Hex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace cvl::host::selfupdate
