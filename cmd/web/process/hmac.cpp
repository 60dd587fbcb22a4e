// The program's HMAC_CTX implementation (see hmac_functions.h for its two
// routes).
//
// The low-level SHA-256 functions and the ENGINE queries are deprecated in
// OpenSSL 3.0; the former run the same block code as the default provider's
// SHA-256 without its per-call fetch, the latter say whether an engine would
// take SHA-256 over.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>
#include <new>

#include "cmd/web/process/hmac_functions.h"
#include "cmd/web/process/process.h"

namespace {

constexpr int kBlock = SHA256_CBLOCK;  // 64
constexpr int kDigest = SHA256_DIGEST_LENGTH;
constexpr int kLargestBlock = 144;  // SHA3-224's, the largest of any digest

thread_local std::uint64_t padded_on_this_thread = 0;

enum class Route : unsigned char {
  None,  // no key since the last reset (or the last key failed)
  Fast,  // the key is in the SHA-256 pads
  Evp,   // the key is in the EVP contexts
};

enum class Mode : unsigned char {
  Idle,     // not initialised for a MAC
  Running,  // initialised on the key's route
  Done,     // a MAC was given out; the next use must initialise again
};

// The raw key the SHA-256 pads were made from, to know the same key when it
// is set again. Without memory for it the pads are simply made again.
class KeyRecord {
 public:
  KeyRecord() = default;
  KeyRecord(const KeyRecord&) = delete;
  KeyRecord& operator=(const KeyRecord&) = delete;
  ~KeyRecord() { forget(); }

  bool matches(const void* key, int len) const noexcept {
    return held_ && static_cast<std::size_t>(len) == size_ && (size_ == 0 || CRYPTO_memcmp(bytes_, key, size_) == 0);
  }
  void hold(const void* key, int len) noexcept {
    forget();
    const auto n = static_cast<std::size_t>(len);
    if (n > 0) {
      bytes_ = static_cast<unsigned char*>(OPENSSL_malloc(n));
      if (!bytes_) return;
      std::memcpy(bytes_, key, n);
    }
    size_ = n;
    held_ = true;
  }
  void forget() noexcept {
    OPENSSL_clear_free(bytes_, size_);
    bytes_ = nullptr;
    size_ = 0;
    held_ = false;
  }

 private:
  unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
  bool held_ = false;
};

struct Sha256State {
  SHA256_CTX inner{};  // after the key xor ipad
  SHA256_CTX outer{};  // after the key xor opad
  SHA256_CTX work{};   // inner, then the message so far
};

}  // namespace

// The context handed out as HMAC_CTX: the type is opaque to every caller,
// libcrypto's own code included, which calls these functions too.
struct hmac_ctx_st {
  Route route = Route::None;
  Mode mode = Mode::Idle;
  bool engine_seen = false;  // an ENGINE keyed the EVP contexts since the last reset
  const EVP_MD* md = nullptr;
  unsigned long flags = 0;
  // The fast route.
  Sha256State sha256;
  const EVP_MD* fast_md = nullptr;  // the digest `key` was checked for
  KeyRecord key;
  // The EVP route (made on first use), as OpenSSL keeps them.
  EVP_MD_CTX* evp_inner = nullptr;
  EVP_MD_CTX* evp_outer = nullptr;
  EVP_MD_CTX* evp_work = nullptr;
};

namespace {

void wipe_fast(HMAC_CTX* c) {
  OPENSSL_cleanse(&c->sha256, sizeof c->sha256);
  c->key.forget();
  c->fast_md = nullptr;
}

bool default_provider(const EVP_MD* md) {
  const OSSL_PROVIDER* p = EVP_MD_get0_provider(md);
  const char* name = p ? OSSL_PROVIDER_get0_name(p) : nullptr;
  return name && std::strcmp(name, "default") == 0;
}

// Whether `md` with no ENGINE is the default provider's SHA-256.
bool default_sha256(const EVP_MD* md) {
  if (EVP_MD_get_type(md) != NID_sha256) return false;
  // An engine registered for SHA-256 takes EVP_DigestInit_ex over.
  if (ENGINE* e = ENGINE_get_digest_engine(NID_sha256)) {
    ENGINE_finish(e);
    return false;
  }
  if (EVP_MD_get0_provider(md)) return default_provider(md) && EVP_MD_is_a(md, "SHA2-256");
  // A digest with no provider is a legacy one: EVP_sha256() is fetched
  // afresh on every use, with the process's default properties; any other
  // (an application's or an engine's method) runs its own code.
  if (md != EVP_sha256()) return false;
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  const bool ok = fetched && default_provider(fetched);
  EVP_MD_free(fetched);
  return ok;
}

// Pads the key into the two SHA-256 starting states, unless they were made
// from this very key for this digest already.
void set_sha256_key(HMAC_CTX* c, const void* key, int len, const EVP_MD* md) {
  if (c->route == Route::Fast && c->fast_md == md && c->key.matches(key, len)) return;
  unsigned char block[kBlock] = {};
  if (len > kBlock) {
    // On the block functions: the one-shot SHA256() would fetch.
    SHA256_CTX hash;
    SHA256_Init(&hash);
    SHA256_Update(&hash, key, static_cast<std::size_t>(len));
    SHA256_Final(block, &hash);
    OPENSSL_cleanse(&hash, sizeof hash);
  } else if (len > 0) {
    std::memcpy(block, key, static_cast<std::size_t>(len));
  }
  unsigned char pad[kBlock];
  for (int i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&c->sha256.inner);
  SHA256_Update(&c->sha256.inner, pad, kBlock);
  for (int i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&c->sha256.outer);
  SHA256_Update(&c->sha256.outer, pad, kBlock);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  c->key.hold(key, len);
  c->fast_md = md;
  ++padded_on_this_thread;
}

bool ensure_evp(HMAC_CTX* c) {
  for (EVP_MD_CTX** e : {&c->evp_inner, &c->evp_outer, &c->evp_work}) {
    if (*e) continue;
    *e = EVP_MD_CTX_new();
    if (!*e) return false;
    if (c->flags) EVP_MD_CTX_set_flags(*e, static_cast<int>(c->flags));
  }
  return true;
}

// The padded key's states in the EVP contexts, as OpenSSL makes them.
bool set_evp_key(HMAC_CTX* c, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
  const int block = EVP_MD_get_block_size(md);
  unsigned char k[kLargestBlock] = {};  // a hashed key (at most EVP_MAX_MD_SIZE) fits too
  if (block < 0 || block > static_cast<int>(sizeof k) || !ensure_evp(c)) return false;
  bool ok = true;
  if (len > block) {
    unsigned int n = 0;
    ok = EVP_DigestInit_ex(c->evp_work, md, impl) && EVP_DigestUpdate(c->evp_work, key, static_cast<size_t>(len)) &&
         EVP_DigestFinal_ex(c->evp_work, k, &n);
  } else if (len > 0) {
    std::memcpy(k, key, static_cast<size_t>(len));
  }
  unsigned char pad[sizeof k];
  for (std::size_t i = 0; i < sizeof k; ++i) pad[i] = k[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex(c->evp_inner, md, impl) && EVP_DigestUpdate(c->evp_inner, pad, block);
  for (std::size_t i = 0; i < sizeof k; ++i) pad[i] = k[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(c->evp_outer, md, impl) && EVP_DigestUpdate(c->evp_outer, pad, block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(k, sizeof k);
  return ok;
}

HMAC_CTX* ctx_new() { return new (std::nothrow) hmac_ctx_st{}; }

void reset_evp(HMAC_CTX* c) {
  // EVP_MD_CTX_reset cleanses the digest state it frees, and lets go of an
  // engine.
  for (EVP_MD_CTX* e : {c->evp_inner, c->evp_outer, c->evp_work}) {
    if (e) EVP_MD_CTX_reset(e);
  }
}

void ctx_free(HMAC_CTX* ctx) {
  if (!ctx) return;
  wipe_fast(ctx);
  EVP_MD_CTX_free(ctx->evp_inner);
  EVP_MD_CTX_free(ctx->evp_outer);
  EVP_MD_CTX_free(ctx->evp_work);
  delete ctx;
}

int ctx_reset(HMAC_CTX* ctx) {
  wipe_fast(ctx);
  reset_evp(ctx);
  ctx->route = Route::None;
  ctx->mode = Mode::Idle;
  ctx->engine_seen = false;
  ctx->md = nullptr;
  ctx->flags = 0;
  return 1;
}

int ctx_copy(HMAC_CTX* dctx, HMAC_CTX* sctx) {
  if (dctx == sctx) return 1;
  if (sctx->route == Route::Evp) {
    if (!ensure_evp(dctx) || !EVP_MD_CTX_copy_ex(dctx->evp_inner, sctx->evp_inner) ||
        !EVP_MD_CTX_copy_ex(dctx->evp_outer, sctx->evp_outer) || !EVP_MD_CTX_copy_ex(dctx->evp_work, sctx->evp_work)) {
      return 0;
    }
    wipe_fast(dctx);
  } else if (sctx->route == Route::Fast) {
    // The key itself stays with the source: the copy makes its pads again
    // if the same key is set on it.
    wipe_fast(dctx);
    dctx->sha256 = sctx->sha256;
  } else {
    // No key: a copy with none either, as OpenSSL's copies it.
    wipe_fast(dctx);
    reset_evp(dctx);
  }
  dctx->route = sctx->route;
  dctx->mode = sctx->mode;
  dctx->engine_seen = sctx->engine_seen;
  dctx->md = sctx->md;
  dctx->flags = sctx->flags;
  return 1;
}

void ctx_set_flags(HMAC_CTX* ctx, unsigned long flags) {
  ctx->flags = flags;
  for (EVP_MD_CTX* e : {ctx->evp_inner, ctx->evp_outer, ctx->evp_work}) {
    if (e) EVP_MD_CTX_set_flags(e, static_cast<int>(flags));
  }
}

const EVP_MD* ctx_get_md(const HMAC_CTX* ctx) { return ctx->md; }

std::size_t size(const HMAC_CTX* ctx) {
  const int n = ctx->md ? EVP_MD_get_size(ctx->md) : 0;
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

int init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
  // A new digest needs a key of its own; a key needs a digest.
  if (md && md != ctx->md && (!key || len < 0)) return 0;
  if (md) {
    ctx->md = md;
  } else if (ctx->md) {
    md = ctx->md;
  } else {
    return 0;
  }
  if ((EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) return 0;
  if (key) {
    if (len < 0) return 0;
    ctx->mode = Mode::Idle;
    // The same key again on the fast route needs no checks: they were made
    // with it. (An ENGINE now, or flags, send it the EVP way.)
    const bool again =
        ctx->route == Route::Fast && ctx->fast_md == md && !impl && ctx->flags == 0 && ctx->key.matches(key, len);
    if (again || (!impl && !ctx->engine_seen && ctx->flags == 0 && default_sha256(md))) {
      set_sha256_key(ctx, key, len, md);
      ctx->route = Route::Fast;
    } else {
      wipe_fast(ctx);
      ctx->route = Route::None;
      if (impl) ctx->engine_seen = true;
      if (!set_evp_key(ctx, key, len, md, impl)) return 0;
      ctx->route = Route::Evp;
    }
  }
  // No key: the last one again, on its own route (an ENGINE given now has
  // no say, as in OpenSSL).
  switch (ctx->route) {
    case Route::Fast: ctx->sha256.work = ctx->sha256.inner; break;
    case Route::Evp:
      if (!EVP_MD_CTX_copy_ex(ctx->evp_work, ctx->evp_inner)) return 0;
      break;
    case Route::None: return 0;
  }
  ctx->mode = Mode::Running;
  return 1;
}

int init(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md) {
  if (key && md) ctx_reset(ctx);
  return init_ex(ctx, key, len, md, nullptr);
}

int update(HMAC_CTX* ctx, const unsigned char* data, std::size_t len) {
  if (ctx->mode != Mode::Running) return 0;
  if (ctx->route == Route::Fast) return SHA256_Update(&ctx->sha256.work, data, len);
  return EVP_DigestUpdate(ctx->evp_work, data, len);
}

// After a MAC is given out, a further Update or Final fails until the next
// initialisation. (OpenSSL's go on over the spent digest state and report
// success; no MAC comes of that.)
int final(HMAC_CTX* ctx, unsigned char* md, unsigned int* len) {
  if (ctx->mode != Mode::Running) return 0;
  ctx->mode = Mode::Done;
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int ok = 0;
  if (ctx->route == Route::Fast) {
    SHA256_Final(inner, &ctx->sha256.work);
    SHA256_CTX outer = ctx->sha256.outer;
    SHA256_Update(&outer, inner, kDigest);
    SHA256_Final(md, &outer);
    OPENSSL_cleanse(&outer, sizeof outer);
    n = kDigest;
    ok = 1;
  } else {
    ok = EVP_DigestFinal_ex(ctx->evp_work, inner, &n) && EVP_MD_CTX_copy_ex(ctx->evp_work, ctx->evp_outer) &&
         EVP_DigestUpdate(ctx->evp_work, inner, n) && EVP_DigestFinal_ex(ctx->evp_work, md, &n);
  }
  OPENSSL_cleanse(inner, sizeof inner);
  if (ok && len) *len = n;
  return ok;
}

}  // namespace

namespace web::process {

std::uint64_t sha256_keys_padded_on_this_thread() noexcept { return padded_on_this_thread; }

namespace detail {

const HmacFunctions kProgramHmac = {
    &ctx_new, &ctx_free, &ctx_reset, &ctx_copy, &ctx_set_flags, &ctx_get_md, &size, &init, &init_ex, &update, &final,
};

}  // namespace detail
}  // namespace web::process
