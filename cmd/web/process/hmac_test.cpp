// The program's HMAC_CTX functions: bound in place of libcrypto's, right on
// the published vectors and on HMAC written out from its definition, with
// OpenSSL's semantics for key reuse, copies and misuse, and with OpenSSL's
// results wherever the fast route must not serve: an ENGINE given with a key
// or registered for SHA-256, a SHA-256 of another provider, a digest other
// than SHA-256. The same binary runs again with KALENDOWEB_HMAC=libcrypto,
// where every call forwards to libcrypto's own functions: every expectation
// but the count of padded keys holds there too, which is what shows these
// are OpenSSL's semantics.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmd/web/process/hmac_functions.h"
#include "cmd/web/process/process.h"

namespace {

namespace process = web::process;
using Bytes = std::vector<unsigned char>;
using Hash = std::function<Bytes(const Bytes&)>;

struct CtxDeleter {
  void operator()(HMAC_CTX* c) const { HMAC_CTX_free(c); }
};
using Ctx = std::unique_ptr<HMAC_CTX, CtxDeleter>;

bool forwarded() {
  const char* v = std::getenv("KALENDOWEB_HMAC");
  return v && std::strcmp(v, "libcrypto") == 0;
}

// Keys padded on the fast route: none at all when forwarded.
std::uint64_t padded(std::uint64_t fast) { return forwarded() ? 0 : fast; }

Bytes of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A key's bytes; an empty key still has an address (a null key means "the
// previous key").
const unsigned char* key_bytes(const Bytes& key) {
  static const unsigned char none = 0;
  return key.empty() ? &none : key.data();
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// SHA-256 on the block functions (the one-shot SHA256() goes through EVP,
// and so through whatever engine or provider serves SHA-256 at the time).
Bytes sha256(const Bytes& data) {
  Bytes h(SHA256_DIGEST_LENGTH);
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(h.data(), &c);
  return h;
}

// SHA-256 with every output byte xored with `mask`: the digest the test
// engine and the test provider compute under SHA-256's name, so that a MAC
// shows whose SHA-256 made it.
void masked_final(unsigned char* out, SHA256_CTX* c, unsigned char mask) {
  SHA256_Final(out, c);
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) out[i] ^= mask;
}
Hash masked(unsigned char mask) {
  return [mask](const Bytes& data) {
    Bytes h = sha256(data);
    for (auto& b : h) b ^= mask;
    return h;
  };
}

// HMAC written out from its definition over the hash `h` (64-byte blocks).
Bytes reference_mac(const Hash& h, Bytes key, const Bytes& message) {
  constexpr size_t kBlock = 64;
  if (key.size() > kBlock) key = h(key);
  key.resize(kBlock, 0);
  Bytes inner(kBlock), outer(kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = key[i] ^ 0x36;
    outer[i] = key[i] ^ 0x5c;
  }
  inner.insert(inner.end(), message.begin(), message.end());
  const Bytes inner_hash = h(inner);
  outer.insert(outer.end(), inner_hash.begin(), inner_hash.end());
  return h(outer);
}
std::string reference(const Hash& h, const Bytes& key, const Bytes& message) {
  const Bytes mac = reference_mac(h, key, message);
  return hex(mac.data(), mac.size());
}
std::string reference(const Bytes& key, const Bytes& message) { return reference(&sha256, key, message); }

// One MAC on `c`: initialised with `key` (null: the previous one), `md` and
// `impl`; "fails" when a step does.
std::string mac_on(HMAC_CTX* c, const Bytes* key, const EVP_MD* md, ENGINE* impl, const Bytes& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const void* k = key ? key_bytes(*key) : nullptr;
  const int len = key ? static_cast<int>(key->size()) : 0;
  if (HMAC_Init_ex(c, k, len, md, impl) != 1 || HMAC_Update(c, message.data(), message.size()) != 1 ||
      HMAC_Final(c, out, &n) != 1) {
    return "fails";
  }
  return hex(out, n);
}

std::string mac(const EVP_MD* md, const Bytes& key, const Bytes& message, ENGINE* impl = nullptr) {
  Ctx c(HMAC_CTX_new());
  return mac_on(c.get(), &key, md, impl, message);
}

TEST(Hmac, TheChoiceIsMadeOnceAndTheProgramsFunctionsAreBound) {
  EXPECT_TRUE(process::hmac_bound());
  EXPECT_EQ(process::hmac_choice(), forwarded() ? process::Hmac::Libcrypto : process::Hmac::Program);
  EXPECT_EQ(process::install().hmac, process::hmac_choice());
}

// The check that decides at start: a libcrypto of another major version
// than the one built against sends every call to libcrypto's own.
TEST(Hmac, TheStartupCheckRefusesAnotherMajorVersion) {
  EXPECT_TRUE(process::detail::startup_check_passes(OPENSSL_VERSION_MAJOR));
  EXPECT_FALSE(process::detail::startup_check_passes(OPENSSL_VERSION_MAJOR + 1));
  EXPECT_FALSE(process::detail::startup_check_passes(OPENSSL_VERSION_MAJOR - 1));
}

TEST(Hmac, PublishedVectors) {
  const struct {
    const EVP_MD* md;
    Bytes key;
    Bytes message;
    const char* mac;
  } cases[] = {
      {EVP_sha256(), Bytes(20, 0x0b), of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {EVP_sha256(), of("Jefe"), of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {EVP_sha256(), Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {EVP_sha256(), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {EVP_sha256(), Bytes(131, 0xaa), of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {EVP_sha256(), Bytes(131, 0xaa),
       of("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
          "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Other digests, through EVP.
      {EVP_sha512(), of("Jefe"), of("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
       "6b4b636e070a38bce737"},
      {EVP_sha1(), of("Jefe"), of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : cases) EXPECT_EQ(mac(c.md, c.key, c.message), c.mac) << EVP_MD_get0_name(c.md);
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
  for (size_t key_length : {0, 1, 31, 32, 63, 64, 65, 100, 200}) {
    Bytes key = bytes(key_length);
    for (size_t message_length : {0, 1, 55, 56, 63, 64, 65, 1000}) {
      const Bytes message = bytes(message_length);
      const std::string expected = reference(key, message);
      // Set the key, then feed the message in two pieces.
      ASSERT_EQ(HMAC_Init_ex(c.get(), key_bytes(key), static_cast<int>(key.size()), EVP_sha256(), nullptr), 1);
      const size_t half = message_length / 2;
      ASSERT_EQ(HMAC_Update(c.get(), message.data(), half), 1);
      // A copy taken mid-message finishes the same MAC.
      Ctx copy(HMAC_CTX_new());
      ASSERT_EQ(HMAC_CTX_copy(copy.get(), c.get()), 1);
      ASSERT_EQ(HMAC_Update(c.get(), message.data() + half, message_length - half), 1);
      ASSERT_EQ(HMAC_Final(c.get(), out, &n), 1);
      EXPECT_EQ(hex(out, n), expected) << key_length << " " << message_length;
      ASSERT_EQ(HMAC_Update(copy.get(), message.data() + half, message_length - half), 1);
      ASSERT_EQ(HMAC_Final(copy.get(), out, &n), 1);
      EXPECT_EQ(hex(out, n), expected) << "copy " << key_length << " " << message_length;
      // No key: the previous one again, on the copy too.
      EXPECT_EQ(mac_on(c.get(), nullptr, nullptr, nullptr, message), expected) << "reused " << key_length;
      EXPECT_EQ(mac_on(copy.get(), nullptr, nullptr, nullptr, message), expected) << "copy reused " << key_length;
    }
    // A key of the same length that differs only in its last byte.
    if (key_length > 0) {
      key.back() ^= 1;
      const Bytes message = bytes(40);
      EXPECT_EQ(mac_on(c.get(), &key, EVP_sha256(), nullptr, message), reference(key, message)) << key_length;
    }
  }
  EXPECT_EQ(HMAC_size(c.get()), 32U);
  EXPECT_EQ(HMAC_CTX_get_md(c.get()), EVP_sha256());
}

TEST(Hmac, MisuseFailsAsOpenSslsDoes) {
  Ctx c(HMAC_CTX_new());
  Ctx copy(HMAC_CTX_new());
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
  // A copy of no key has none either.
  ASSERT_EQ(HMAC_CTX_copy(copy.get(), c.get()), 1);
  EXPECT_EQ(HMAC_Init_ex(copy.get(), nullptr, 0, nullptr, nullptr), 0);
  // No HMAC over an extendable-output function.
  EXPECT_EQ(HMAC_Init_ex(c.get(), key, 3, EVP_shake256(), nullptr), 0);
  // After a MAC is given out, the program's functions want the context set
  // up again (libcrypto's go on over the spent state, with no MAC to give).
  ASSERT_EQ(HMAC_Init_ex(c.get(), key, 3, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(HMAC_Final(c.get(), out, &n), 1);
  if (!forwarded()) {
    EXPECT_EQ(HMAC_Update(c.get(), key, 3), 0);
    EXPECT_EQ(HMAC_Final(c.get(), out, &n), 0);
  }
  // Reset forgets the key.
  EXPECT_EQ(HMAC_CTX_reset(c.get()), 1);
  EXPECT_EQ(HMAC_Init_ex(c.get(), nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(HMAC_CTX_get_md(c.get()), nullptr);
  // So does a context on another digest.
  ASSERT_EQ(HMAC_Init(c.get(), key, 3, EVP_sha512()), 1);
  EXPECT_EQ(HMAC_size(c.get()), 64U);
  ASSERT_EQ(HMAC_CTX_copy(copy.get(), c.get()), 1);
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int an = 0, bn = 0;
  ASSERT_EQ(HMAC_Final(c.get(), a, &an), 1);
  ASSERT_EQ(HMAC_Final(copy.get(), b, &bn), 1);
  EXPECT_EQ(hex(a, an), hex(b, bn));
  EXPECT_EQ(an, 64U);
  HMAC_CTX_free(nullptr);
}

// The derivation a SCRAM login makes, written as libpq writes it: the key set
// again for each of 4,096 HMACs. The pads are made once, and a key longer
// than the block is hashed once.
TEST(Hmac, PasswordDerivationPadsTheKeyOnce) {
  const Bytes salt = {0x41, 0x25, 0xc2, 0x47, 0xe4, 0x3a, 0xb1, 0xe9, 0x3c, 0x6d, 0xff, 0x76};
  const unsigned char one[4] = {0, 0, 0, 1};
  for (const Bytes& password : {of("pencil"), Bytes(100, 'p')}) {
    // The same derivation from the definition.
    Bytes first(salt.size() + sizeof one);
    std::memcpy(first.data(), salt.data(), salt.size());
    std::memcpy(first.data() + salt.size(), one, sizeof one);
    Bytes u = reference_mac(&sha256, password, first);
    Bytes want(SHA256_DIGEST_LENGTH);
    for (int i = 1; i <= 4096; ++i) {
      for (size_t j = 0; j < want.size(); ++j) want[j] ^= u[j];
      u = reference_mac(&sha256, password, u);
    }

    const std::uint64_t before = process::sha256_keys_padded_on_this_thread();
    Ctx c(HMAC_CTX_new());
    unsigned char ui[SHA256_DIGEST_LENGTH], result[SHA256_DIGEST_LENGTH];
    unsigned int n = 0;
    const int length = static_cast<int>(password.size());
    ASSERT_EQ(HMAC_Init_ex(c.get(), password.data(), length, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(HMAC_Update(c.get(), salt.data(), salt.size()), 1);
    ASSERT_EQ(HMAC_Update(c.get(), one, sizeof one), 1);
    ASSERT_EQ(HMAC_Final(c.get(), ui, &n), 1);
    std::copy(ui, ui + sizeof ui, result);
    for (int i = 2; i <= 4096; ++i) {
      ASSERT_EQ(HMAC_Init_ex(c.get(), password.data(), length, EVP_sha256(), nullptr), 1);
      ASSERT_EQ(HMAC_Update(c.get(), ui, sizeof ui), 1);
      ASSERT_EQ(HMAC_Final(c.get(), ui, &n), 1);
      for (size_t j = 0; j < sizeof ui; ++j) result[j] ^= ui[j];
    }
    EXPECT_EQ(hex(result, sizeof result), hex(want.data(), want.size())) << password.size();
    EXPECT_EQ(process::sha256_keys_padded_on_this_thread() - before, padded(1)) << password.size();
  }
}

// An ENGINE whose SHA-256 is Masked(kEngineMask). Debian's libcrypto ships
// no engine with digests, so the test makes its own.
constexpr unsigned char kEngineMask = 0x55;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    md_ = EVP_MD_meth_new(NID_sha256, NID_undef);
    ASSERT_NE(md_, nullptr);
    ASSERT_TRUE(EVP_MD_meth_set_result_size(md_, SHA256_DIGEST_LENGTH) &&
                EVP_MD_meth_set_input_blocksize(md_, SHA256_CBLOCK) &&
                EVP_MD_meth_set_app_datasize(md_, sizeof(SHA256_CTX)) &&
                EVP_MD_meth_set_init(md_, [](EVP_MD_CTX* c) { return SHA256_Init(data(c)); }) &&
                EVP_MD_meth_set_update(
                    md_, [](EVP_MD_CTX* c, const void* p, size_t n) { return SHA256_Update(data(c), p, n); }) &&
                EVP_MD_meth_set_final(md_, [](EVP_MD_CTX* c, unsigned char* out) {
                  masked_final(out, data(c), kEngineMask);
                  return 1;
                }));
    engine_ = ENGINE_new();
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(ENGINE_set_id(engine_, "kalendoweb-test") && ENGINE_set_name(engine_, "masked SHA-256") &&
                ENGINE_set_digests(engine_, &digests));
    current = md_;
  }
  void TearDown() override {
    if (engine_) {
      ENGINE_unregister_digests(engine_);
      ENGINE_free(engine_);
    }
    EVP_MD_meth_free(md_);
    current = nullptr;
  }

  static SHA256_CTX* data(EVP_MD_CTX* c) { return static_cast<SHA256_CTX*>(EVP_MD_CTX_md_data(c)); }
  static int digests(ENGINE*, const EVP_MD** md, const int** nids, int nid) {
    static const int kNids[] = {NID_sha256};
    if (!md) {
      *nids = kNids;
      return 1;
    }
    *md = nid == NID_sha256 ? current : nullptr;
    return *md != nullptr;
  }

  static inline EVP_MD* current = nullptr;
  EVP_MD* md_ = nullptr;
  ENGINE* engine_ = nullptr;
};

// Keyed with an ENGINE, every MAC of the key is the engine's, whatever a
// keyless re-initialisation names; a later key for the same digest on the
// same context stays with the engine too, as OpenSSL's digest contexts keep
// it; a reset lets go of it.
TEST_F(EngineTest, KeyedWithAnEngineEveryMacOfTheContextIsTheEngines) {
  const Bytes key = of("engine key"), other = of("another key"), message = of("message");
  const std::string engines = reference(masked(kEngineMask), key, message);
  ASSERT_NE(engines, reference(key, message));
  Ctx c(HMAC_CTX_new());
  EXPECT_EQ(mac_on(c.get(), &key, EVP_sha256(), engine_, message), engines);
  EXPECT_EQ(HMAC_size(c.get()), 32U);
  EXPECT_EQ(mac_on(c.get(), nullptr, nullptr, nullptr, message), engines);
  EXPECT_EQ(mac_on(c.get(), nullptr, EVP_sha256(), engine_, message), engines);
  EXPECT_EQ(mac_on(c.get(), &other, EVP_sha256(), nullptr, message), reference(masked(kEngineMask), other, message));
  ASSERT_EQ(HMAC_CTX_reset(c.get()), 1);
  EXPECT_EQ(mac_on(c.get(), &key, EVP_sha256(), nullptr, message), reference(key, message));
}

// A keyless re-initialisation with an ENGINE, after keys for two digests:
// the last key and digest, not the engine and not the earlier digest.
TEST_F(EngineTest, AKeylessReinitWithAnEngineKeepsTheLastKeyAndDigest) {
  const Bytes first = of("sha-512 key"), second = of("sha-256 key"), message = of("message");
  Ctx c(HMAC_CTX_new());
  ASSERT_EQ(mac_on(c.get(), &first, EVP_sha512(), nullptr, message).size(), 128U);
  EXPECT_EQ(mac_on(c.get(), &second, EVP_sha256(), nullptr, message), reference(second, message));
  EXPECT_EQ(mac_on(c.get(), nullptr, nullptr, engine_, message), reference(second, message));
  EXPECT_EQ(HMAC_size(c.get()), 32U);
}

// An engine registered as the default for SHA-256 takes EVP_sha256() over,
// and gives it back when unregistered.
TEST_F(EngineTest, AnEngineRegisteredForSha256TakesItOver) {
  const Bytes key = of("key"), message = of("message");
  ASSERT_EQ(ENGINE_set_default_digests(engine_), 1);
  const std::uint64_t before = process::sha256_keys_padded_on_this_thread();
  EXPECT_EQ(mac(EVP_sha256(), key, message), reference(masked(kEngineMask), key, message));
  EXPECT_EQ(process::sha256_keys_padded_on_this_thread(), before);
  ENGINE_unregister_digests(engine_);
  EXPECT_EQ(mac(EVP_sha256(), key, message), reference(key, message));
  EXPECT_EQ(process::sha256_keys_padded_on_this_thread() - before, padded(1));
}

// A provider whose SHA2-256 is Masked(kProviderMask), loaded beside the
// default provider: the SHA-256 of a provider other than the default one.
constexpr unsigned char kProviderMask = 0xaa;

template <class F>
OSSL_DISPATCH fn(int id, F* f) {
  return {id, reinterpret_cast<void (*)()>(f)};
}

extern "C" {
void* prov_new(void*) { return new (std::nothrow) SHA256_CTX; }
void prov_free(void* c) { delete static_cast<SHA256_CTX*>(c); }
void* prov_dup(void* c) { return new (std::nothrow) SHA256_CTX(*static_cast<SHA256_CTX*>(c)); }
int prov_init(void* c, const OSSL_PARAM[]) { return SHA256_Init(static_cast<SHA256_CTX*>(c)); }
int prov_update(void* c, const unsigned char* p, size_t n) { return SHA256_Update(static_cast<SHA256_CTX*>(c), p, n); }
int prov_final(void* c, unsigned char* out, size_t* n, size_t size) {
  if (size < SHA256_DIGEST_LENGTH) return 0;
  masked_final(out, static_cast<SHA256_CTX*>(c), kProviderMask);
  *n = SHA256_DIGEST_LENGTH;
  return 1;
}
int prov_params(OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
  if (p && !OSSL_PARAM_set_size_t(p, SHA256_CBLOCK)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
  if (p && !OSSL_PARAM_set_size_t(p, SHA256_DIGEST_LENGTH)) return 0;
  return 1;
}
const OSSL_DISPATCH kDigest[] = {
    fn(OSSL_FUNC_DIGEST_NEWCTX, &prov_new),        fn(OSSL_FUNC_DIGEST_FREECTX, &prov_free),
    fn(OSSL_FUNC_DIGEST_DUPCTX, &prov_dup),        fn(OSSL_FUNC_DIGEST_INIT, &prov_init),
    fn(OSSL_FUNC_DIGEST_UPDATE, &prov_update),     fn(OSSL_FUNC_DIGEST_FINAL, &prov_final),
    fn(OSSL_FUNC_DIGEST_GET_PARAMS, &prov_params), {0, nullptr},
};
const OSSL_ALGORITHM kDigests[] = {
    {"SHA2-256:SHA-256:SHA256", "provider=kalendoweb-test", kDigest, "masked SHA-256"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM* prov_query(void*, int operation, int* no_store) {
  *no_store = 0;
  return operation == OSSL_OP_DIGEST ? kDigests : nullptr;
}
const OSSL_DISPATCH kProvider[] = {fn(OSSL_FUNC_PROVIDER_QUERY_OPERATION, &prov_query), {0, nullptr}};
int prov_provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** ctx) {
  *out = kProvider;
  *ctx = nullptr;
  return 1;
}
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool added = OSSL_PROVIDER_add_builtin(nullptr, "kalendoweb-test", &prov_provider_init) == 1;
    ASSERT_TRUE(added);
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    test_ = OSSL_PROVIDER_load(nullptr, "kalendoweb-test");
    ASSERT_NE(default_, nullptr);
    ASSERT_NE(test_, nullptr);
  }
  void TearDown() override {
    EVP_set_default_properties(nullptr, "");
    if (test_) OSSL_PROVIDER_unload(test_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }

  struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  using Md = std::unique_ptr<EVP_MD, MdDeleter>;

  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* test_ = nullptr;
};

// A SHA-256 fetched from the test provider is the test provider's; one
// fetched from the default provider takes the fast route.
TEST_F(ProviderTest, ASha256OfAnotherProviderIsThatProviders) {
  const Bytes key = of("key"), message = of("message");
  Md theirs(EVP_MD_fetch(nullptr, "SHA2-256", "provider=kalendoweb-test"));
  Md ours(EVP_MD_fetch(nullptr, "SHA2-256", "provider=default"));
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(ours, nullptr);
  const std::uint64_t before = process::sha256_keys_padded_on_this_thread();
  EXPECT_EQ(mac(theirs.get(), key, message), reference(masked(kProviderMask), key, message));
  EXPECT_EQ(process::sha256_keys_padded_on_this_thread(), before);
  EXPECT_EQ(mac(ours.get(), key, message), reference(key, message));
  EXPECT_EQ(process::sha256_keys_padded_on_this_thread() - before, padded(1));
}

// EVP_sha256() is fetched with the process's default properties, and so is
// the provider's whose they choose.
TEST_F(ProviderTest, EvpSha256FollowsTheDefaultProperties) {
  const Bytes key = of("key"), message = of("message");
  ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=kalendoweb-test"), 1);
  EXPECT_EQ(mac(EVP_sha256(), key, message), reference(masked(kProviderMask), key, message));
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  EXPECT_EQ(mac(EVP_sha256(), key, message), reference(key, message));
}

}  // namespace
