/*
 * Makes Ed25519 keys, signatures and update manifests for the tests, using OpenSSL for the
 * cryptography and the updater's own Hex and EncodeBase64 for the text forms. A test builds a
 * statement from its members, then signs and wraps it in one call, or wraps it with a signature of
 * its choice to get a manifest that should be refused.
 */
#include "selfupdate/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "host/selfupdate/statement.h"

namespace cvl::testing {

struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_->pkey == nullptr) std::abort();
}

SigningKey::~SigningKey() {
  EVP_PKEY_free(key_->pkey);
}

namespace {
std::string FromBio(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // Copied before the free, because `data` points into memory the BIO owns.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}
}  // namespace

std::string SigningKey::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_->pkey);
  return FromBio(bio);
}

std::string SigningKey::PrivatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
  return FromBio(bio);
}

std::string SigningKey::Sign(const std::string& bytes) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest stays null because Ed25519 does its own hashing and signs the whole message in one
  // call.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string Sha256Hex(const std::string& bytes) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return host::selfupdate::Hex(d);
}

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

std::string StatementText(const Members& members) {
  std::string out = "{";
  // The map yields members sorted by name, whatever order the caller listed them in: size 5 and
  // app_id "x" give {"app_id":"x","size":5}.
  for (auto& [k, v] : members) {
    if (v.empty()) continue;
    if (out.size() > 1) out += ",";
    out += Quote(k) + ":" + v;
  }
  return out + "}";
}

std::string ManifestText(const std::string& statement, const std::string& signature) {
  // Base64 lets the statement's own quotes sit inside a JSON string without escaping.
  return "{\"statement\":\"" + host::selfupdate::EncodeBase64(statement) + "\",\"signature\":\"" +
         host::selfupdate::EncodeBase64(signature) + "\"}";
}

std::string SignedManifest(const std::string& statement, const SigningKey& key) {
  // The signature covers the raw statement bytes, not their Base64 form.
  return ManifestText(statement, key.Sign(statement));
}

}  // namespace cvl::testing
