#pragma once
// Release keys and statements made while the tests run.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace cvl::testing {

class SigningKey {
 public:
  SigningKey();  // a fresh Ed25519 key pair
  ~SigningKey();
  std::string PublicPem() const;
  std::string PrivatePem() const;
  std::string Sign(const std::string& bytes) const;  // 64 bytes

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

std::string Sha256Hex(const std::string& bytes);

// A statement's members as JSON texts (strings quoted), in the order written; a member
// set to the empty text is left out.
using Members = std::map<std::string, std::string>;
std::string StatementText(const Members& members);
std::string Quote(const std::string& s);
// The manifest around `statement`, signed by `key` (or carrying `signature` as is).
std::string ManifestText(const std::string& statement, const std::string& signature);
std::string SignedManifest(const std::string& statement, const SigningKey& key);

}  // namespace cvl::testing
