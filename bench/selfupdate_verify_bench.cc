// Verifying a downloaded program before it may be swapped in: the SHA-256 of a 100 MB
// file read from its open descriptor, and the Ed25519 check of the release statement.
// Goal: both together at most 0.5 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "host/selfupdate/statement.h"

namespace {

using namespace cvl::host::selfupdate;

constexpr std::int64_t kSize = 100 * 1024 * 1024;

// A 100 MB file of random bytes, unlinked at once: only the descriptor reaches it.
int MakeProgram() {
  char path[] = "/tmp/cvl-bench-program-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  std::mt19937_64 rng(7);
  std::string chunk(1 << 20, '\0');
  for (std::int64_t done = 0; done < kSize; done += static_cast<std::int64_t>(chunk.size())) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(&chunk[i], &v, 8);
    }
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  return fd;
}

struct Signed {
  std::string manifest;
  std::string public_pem;
};

Signed MakeManifest(const std::array<unsigned char, 32>& sha) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string statement =
      "{\"app_id\":\"com.corvella.life\",\"platform\":\"linux-amd64\",\"version\":\"1.2.7\","
      "\"size\":" +
      std::to_string(kSize) + ",\"sha256\":\"" + Hex(sha) +
      "\",\"url\":\"https://life.corvella.com/download/desktop/update/app-1.2.7\","
      "\"expires\":4000000000,\"key_id\":\"bench-1\"}";
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(statement.data()),
                 statement.size());
  EVP_MD_CTX_free(ctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  Signed s;
  s.public_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  s.manifest = "{\"statement\":\"" + EncodeBase64(statement) + "\",\"signature\":\"" +
               EncodeBase64(std::string(reinterpret_cast<char*>(sig), len)) + "\"}";
  return s;
}

// The whole check of a download: open the statement, hash the file, compare.
void BM_Verify100MB(benchmark::State& state) {
  int fd = MakeProgram();
  auto sha = HashOpenFile(fd, kSize);
  Signed s = MakeManifest(*sha);
  for (auto _ : state) {
    auto statement = OpenManifest(s.manifest, {{"bench-1", s.public_pem}});
    auto hash = HashOpenFile(fd, statement->size);
    if (!hash.ok() || *hash != statement->sha256) state.SkipWithError("mismatch");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  ::close(fd);
}
BENCHMARK(BM_Verify100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenManifest(benchmark::State& state) {
  std::array<unsigned char, 32> sha{};
  Signed s = MakeManifest(sha);
  for (auto _ : state)
    benchmark::DoNotOptimize(OpenManifest(s.manifest, {{"bench-1", s.public_pem}}));
}
BENCHMARK(BM_OpenManifest)->Unit(benchmark::kMicrosecond);

}  // namespace
