// The program's HMAC_CTX functions: bound in place of libcrypto's, right on
// the published vectors and on an independent composition of SHA-256, with
// OpenSSL's semantics for key reuse, copies and misuse, for SHA-256 and for
// the other digests. (A real SCRAM login through them is in pg_test.)
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/pg/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct CtxDeleter {
  void operator()(HMAC_CTX* c) const { HMAC_CTX_free(c); }
};
using Ctx = std::unique_ptr<HMAC_CTX, CtxDeleter>;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A key's bytes; an empty key still has an address (a null key means "the
// previous key").
const unsigned char* KeyBytes(const Bytes& key) {
  static const unsigned char none = 0;
  return key.empty() ? &none : key.data();
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string Mac(const EVP_MD* md, const Bytes& key, const Bytes& message) {
  Ctx c(HMAC_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(HMAC_Init_ex(c.get(), KeyBytes(key), static_cast<int>(key.size()), md, nullptr), 1);
  EXPECT_EQ(HMAC_Update(c.get(), message.data(), message.size()), 1);
  EXPECT_EQ(HMAC_Final(c.get(), out, &n), 1);
  return Hex(out, n);
}

// HMAC-SHA-256 written out from its definition with one-shot SHA-256.
std::string Reference(Bytes key, const Bytes& message) {
  if (key.size() > SHA256_CBLOCK) {
    Bytes k(SHA256_DIGEST_LENGTH);
    SHA256(key.data(), key.size(), k.data());
    key = k;
  }
  key.resize(SHA256_CBLOCK, 0);
  Bytes inner(SHA256_CBLOCK), outer(SHA256_CBLOCK);
  for (int i = 0; i < SHA256_CBLOCK; ++i) {
    inner[i] = key[i] ^ 0x36;
    outer[i] = key[i] ^ 0x5c;
  }
  inner.insert(inner.end(), message.begin(), message.end());
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(inner.data(), inner.size(), h);
  outer.insert(outer.end(), h, h + sizeof h);
  SHA256(outer.data(), outer.size(), h);
  return Hex(h, sizeof h);
}

TEST(Hmac, TheProgramsFunctionsAreTheOnesBound) { EXPECT_TRUE(pg::hmac::Active()); }

TEST(Hmac, PublishedVectors) {
  const struct {
    const EVP_MD* md;
    Bytes key;
    Bytes message;
    const char* mac;
  } cases[] = {
      {EVP_sha256(), Bytes(20, 0x0b), Of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {EVP_sha256(), Of("Jefe"), Of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {EVP_sha256(), Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {EVP_sha256(), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {EVP_sha256(), Bytes(131, 0xaa), Of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {EVP_sha256(), Bytes(131, 0xaa),
       Of("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
          "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Other digests, through EVP.
      {EVP_sha512(), Of("Jefe"), Of("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
       "6b4b636e070a38bce737"},
      {EVP_sha1(), Of("Jefe"), Of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mac(c.md, c.key, c.message), c.mac) << EVP_MD_get0_name(c.md);
}

// Keys and messages around the block size, fed in pieces, with the key set
// again, reused, changed in its last byte and copied mid-message, all on one
// context: every MAC agrees with the reference.
TEST(Hmac, AgreesWithTheDefinitionAcrossKeyReuseAndCopies) {
  std::mt19937 random(20261221);
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(random());
    return b;
  };
  Ctx c(HMAC_CTX_new());
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  for (size_t keyLength : {0, 1, 31, 32, 63, 64, 65, 100, 200}) {
    Bytes key = bytes(keyLength);
    for (size_t messageLength : {0, 1, 55, 56, 63, 64, 65, 1000}) {
      const Bytes message = bytes(messageLength);
      const std::string expected = Reference(key, message);
      // Set the key, then feed the message in two pieces.
      ASSERT_EQ(HMAC_Init_ex(c.get(), KeyBytes(key), static_cast<int>(key.size()), EVP_sha256(), nullptr), 1);
      const size_t half = messageLength / 2;
      ASSERT_EQ(HMAC_Update(c.get(), message.data(), half), 1);
      // A copy taken mid-message finishes the same MAC.
      Ctx copy(HMAC_CTX_new());
      ASSERT_EQ(HMAC_CTX_copy(copy.get(), c.get()), 1);
      ASSERT_EQ(HMAC_Update(c.get(), message.data() + half, messageLength - half), 1);
      ASSERT_EQ(HMAC_Final(c.get(), out, &n), 1);
      EXPECT_EQ(Hex(out, n), expected) << keyLength << " " << messageLength;
      ASSERT_EQ(HMAC_Update(copy.get(), message.data() + half, messageLength - half), 1);
      ASSERT_EQ(HMAC_Final(copy.get(), out, &n), 1);
      EXPECT_EQ(Hex(out, n), expected) << "copy " << keyLength << " " << messageLength;
      // No key: the previous one again.
      ASSERT_EQ(HMAC_Init_ex(c.get(), nullptr, 0, nullptr, nullptr), 1);
      ASSERT_EQ(HMAC_Update(c.get(), message.data(), messageLength), 1);
      ASSERT_EQ(HMAC_Final(c.get(), out, &n), 1);
      EXPECT_EQ(Hex(out, n), expected) << "reused " << keyLength << " " << messageLength;
    }
    // A key of the same length that differs only in its last byte.
    if (keyLength > 0) {
      key.back() ^= 1;
      const Bytes message = bytes(40);
      ASSERT_EQ(HMAC_Init_ex(c.get(), KeyBytes(key), static_cast<int>(key.size()), EVP_sha256(), nullptr), 1);
      ASSERT_EQ(HMAC_Update(c.get(), message.data(), message.size()), 1);
      ASSERT_EQ(HMAC_Final(c.get(), out, &n), 1);
      EXPECT_EQ(Hex(out, n), Reference(key, message)) << "changed key " << keyLength;
    }
  }
  EXPECT_EQ(HMAC_size(c.get()), 32U);
  EXPECT_EQ(HMAC_CTX_get_md(c.get()), EVP_sha256());
}

TEST(Hmac, MisuseFailsAsOpenSslsDoes) {
  Ctx c(HMAC_CTX_new());
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  const unsigned char key[] = "key";
  // Nothing to reuse on a new context, nor a key for a new digest.
  EXPECT_EQ(HMAC_Init_ex(c.get(), nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(HMAC_Init_ex(c.get(), nullptr, 0, EVP_sha256(), nullptr), 0);
  EXPECT_EQ(HMAC_Update(c.get(), key, 3), 0);
  EXPECT_EQ(HMAC_Final(c.get(), out, &n), 0);
  EXPECT_EQ(HMAC_Init_ex(c.get(), key, -1, EVP_sha256(), nullptr), 0);
  EXPECT_EQ(HMAC_size(c.get()), 0U);
  // After a MAC is given out, the context must be set up again.
  ASSERT_EQ(HMAC_Init_ex(c.get(), key, 3, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(HMAC_Final(c.get(), out, &n), 1);
  EXPECT_EQ(HMAC_Update(c.get(), key, 3), 0);
  EXPECT_EQ(HMAC_Final(c.get(), out, &n), 0);
  // Reset forgets the key.
  EXPECT_EQ(HMAC_CTX_reset(c.get()), 1);
  EXPECT_EQ(HMAC_Init_ex(c.get(), nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(HMAC_CTX_get_md(c.get()), nullptr);
  // So does a context on another digest.
  ASSERT_EQ(HMAC_Init(c.get(), key, 3, EVP_sha512()), 1);
  EXPECT_EQ(HMAC_size(c.get()), 64U);
  Ctx copy(HMAC_CTX_new());
  ASSERT_EQ(HMAC_CTX_copy(copy.get(), c.get()), 1);
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int an = 0, bn = 0;
  ASSERT_EQ(HMAC_Final(c.get(), a, &an), 1);
  ASSERT_EQ(HMAC_Final(copy.get(), b, &bn), 1);
  EXPECT_EQ(Hex(a, an), Hex(b, bn));
  EXPECT_EQ(an, 64U);
  HMAC_CTX_free(nullptr);
}

// The derivation a SCRAM login makes, written as libpq writes it: the key set
// again for each of 4,096 HMACs. The pads are made once.
TEST(Hmac, PasswordDerivationPadsTheKeyOnce) {
  const Bytes password = Of("pencil");
  const Bytes salt = {0x41, 0x25, 0xc2, 0x47, 0xe4, 0x3a, 0xb1, 0xe9, 0x3c, 0x6d, 0xff, 0x76};
  const std::uint64_t before = pg::hmac::Sha256KeysPaddedOnThisThread();
  Ctx c(HMAC_CTX_new());
  unsigned char u[SHA256_DIGEST_LENGTH], result[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  const unsigned char one[4] = {0, 0, 0, 1};
  ASSERT_EQ(HMAC_Init_ex(c.get(), password.data(), static_cast<int>(password.size()), EVP_sha256(), nullptr), 1);
  ASSERT_EQ(HMAC_Update(c.get(), salt.data(), salt.size()), 1);
  ASSERT_EQ(HMAC_Update(c.get(), one, sizeof one), 1);
  ASSERT_EQ(HMAC_Final(c.get(), u, &n), 1);
  std::copy(u, u + sizeof u, result);
  for (int i = 2; i <= 4096; ++i) {
    ASSERT_EQ(HMAC_Init_ex(c.get(), password.data(), static_cast<int>(password.size()), EVP_sha256(), nullptr), 1);
    ASSERT_EQ(HMAC_Update(c.get(), u, sizeof u), 1);
    ASSERT_EQ(HMAC_Final(c.get(), u, &n), 1);
    for (size_t j = 0; j < sizeof u; ++j) result[j] ^= u[j];
  }
  EXPECT_EQ(Hex(result, sizeof result), "a97517ae572f9dac71586d340dd460562a11da09d4a6e5f9afedc4675add8556");
  EXPECT_EQ(pg::hmac::Sha256KeysPaddedOnThisThread() - before, 1U);
}

}  // namespace
