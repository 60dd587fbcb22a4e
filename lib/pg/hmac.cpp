// The HMAC_CTX family, defined by the program (see hmac.h for why).
//
// The low-level SHA-256 functions are deprecated in OpenSSL 3.0 in favour of
// the EVP interface whose per-call cost this file exists to avoid; they stay
// exported and run the same CPU-specific block code.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/pg/hmac.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

constexpr int kBlock = SHA256_CBLOCK;  // 64
constexpr int kDigest = SHA256_DIGEST_LENGTH;
constexpr int kLargestBlock = 144;  // SHA3-224's, the largest of any digest

thread_local std::uint64_t padded_on_this_thread = 0;

enum class Mode : unsigned char {
  unset,     // no key yet
  sha256,    // keyed here; `work` is running
  evp,       // another digest, through EVP contexts
  finished,  // a MAC was given out; the next use must set it up again
};

}  // namespace

// The context handed out as HMAC_CTX: the type is opaque to every caller,
// libcrypto's own code included, which calls these functions too.
struct hmac_ctx_st {
  Mode mode = Mode::unset;
  bool keyed = false;  // a key was set for `md` since the last reset
  const EVP_MD* md = nullptr;
  unsigned long flags = 0;
  // SHA-256, on the block functions.
  SHA256_CTX inner{};   // after the key xor ipad
  SHA256_CTX outer{};   // after the key xor opad
  SHA256_CTX work{};    // inner, then the message so far
  int key_length = -1;  // the raw key the pads were made from, when it fits
  unsigned char key[kBlock]{};
  // Any other digest, through EVP (made on first use).
  EVP_MD_CTX* evp_inner = nullptr;
  EVP_MD_CTX* evp_outer = nullptr;
  EVP_MD_CTX* evp_work = nullptr;
};

namespace {

void Wipe(HMAC_CTX* c) {
  OPENSSL_cleanse(&c->inner, sizeof c->inner);
  OPENSSL_cleanse(&c->outer, sizeof c->outer);
  OPENSSL_cleanse(&c->work, sizeof c->work);
  OPENSSL_cleanse(c->key, sizeof c->key);
  c->key_length = -1;
  // EVP_MD_CTX_reset cleanses the digest state it frees.
  for (EVP_MD_CTX* e : {c->evp_inner, c->evp_outer, c->evp_work}) {
    if (e) EVP_MD_CTX_reset(e);
  }
}

bool SameKey(const HMAC_CTX* c, const void* key, int len) {
  return c->key_length == len && (len == 0 || CRYPTO_memcmp(c->key, key, static_cast<size_t>(len)) == 0);
}

// Pads the key into the two SHA-256 starting states, unless they were made
// from this very key already.
void SetSha256Key(HMAC_CTX* c, const void* key, int len) {
  if (SameKey(c, key, len)) return;
  unsigned char block[kBlock] = {};
  if (len > kBlock) {
    SHA256(static_cast<const unsigned char*>(key), static_cast<size_t>(len), block);
  } else if (len > 0) {
    std::memcpy(block, key, static_cast<size_t>(len));
  }
  unsigned char pad[kBlock];
  for (int i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&c->inner);
  SHA256_Update(&c->inner, pad, kBlock);
  for (int i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&c->outer);
  SHA256_Update(&c->outer, pad, kBlock);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(c->key, sizeof c->key);
  if (len <= kBlock) {
    if (len > 0) std::memcpy(c->key, key, static_cast<size_t>(len));
    c->key_length = len;
  } else {
    c->key_length = -1;
  }
  ++padded_on_this_thread;
}

bool EnsureEvp(HMAC_CTX* c) {
  for (EVP_MD_CTX** e : {&c->evp_inner, &c->evp_outer, &c->evp_work}) {
    if (*e) continue;
    *e = EVP_MD_CTX_new();
    if (!*e) return false;
    if (c->flags) EVP_MD_CTX_set_flags(*e, static_cast<int>(c->flags));
  }
  return true;
}

// The padded key's states for any other digest, as OpenSSL keeps them.
bool SetEvpKey(HMAC_CTX* c, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
  const int block = EVP_MD_get_block_size(md);
  unsigned char k[kLargestBlock] = {};  // a hashed key (at most EVP_MAX_MD_SIZE) fits too
  if (block <= 0 || block > static_cast<int>(sizeof k) || !EnsureEvp(c)) return false;
  bool ok = true;
  if (len > block) {
    unsigned int n = 0;
    ok = EVP_DigestInit_ex(c->evp_work, md, impl) && EVP_DigestUpdate(c->evp_work, key, static_cast<size_t>(len)) &&
         EVP_DigestFinal_ex(c->evp_work, k, &n);
  } else if (len > 0) {
    std::memcpy(k, key, static_cast<size_t>(len));
  }
  unsigned char pad[sizeof k];
  for (int i = 0; ok && i < block; ++i) pad[i] = k[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex(c->evp_inner, md, impl) && EVP_DigestUpdate(c->evp_inner, pad, block);
  for (int i = 0; ok && i < block; ++i) pad[i] = k[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(c->evp_outer, md, impl) && EVP_DigestUpdate(c->evp_outer, pad, block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(k, sizeof k);
  return ok;
}

}  // namespace

HMAC_CTX* HMAC_CTX_new() { return new (std::nothrow) hmac_ctx_st{}; }

void HMAC_CTX_free(HMAC_CTX* ctx) {
  if (!ctx) return;
  Wipe(ctx);
  EVP_MD_CTX_free(ctx->evp_inner);
  EVP_MD_CTX_free(ctx->evp_outer);
  EVP_MD_CTX_free(ctx->evp_work);
  delete ctx;
}

int HMAC_CTX_reset(HMAC_CTX* ctx) {
  Wipe(ctx);
  ctx->mode = Mode::unset;
  ctx->keyed = false;
  ctx->md = nullptr;
  return 1;
}

int HMAC_CTX_copy(HMAC_CTX* dctx, HMAC_CTX* sctx) {
  if (dctx == sctx) return 1;
  Wipe(dctx);
  EVP_MD_CTX* keep[] = {dctx->evp_inner, dctx->evp_outer, dctx->evp_work};
  *dctx = *sctx;
  dctx->evp_inner = keep[0];
  dctx->evp_outer = keep[1];
  dctx->evp_work = keep[2];
  if (!sctx->evp_inner) return 1;
  if (!EnsureEvp(dctx)) return 0;
  return EVP_MD_CTX_copy_ex(dctx->evp_inner, sctx->evp_inner) && EVP_MD_CTX_copy_ex(dctx->evp_outer, sctx->evp_outer) &&
                 EVP_MD_CTX_copy_ex(dctx->evp_work, sctx->evp_work)
             ? 1
             : 0;
}

void HMAC_CTX_set_flags(HMAC_CTX* ctx, unsigned long flags) {
  ctx->flags = flags;
  for (EVP_MD_CTX* e : {ctx->evp_inner, ctx->evp_outer, ctx->evp_work}) {
    if (e) EVP_MD_CTX_set_flags(e, static_cast<int>(flags));
  }
}

const EVP_MD* HMAC_CTX_get_md(const HMAC_CTX* ctx) { return ctx->md; }

size_t HMAC_size(const HMAC_CTX* ctx) {
  const int n = ctx->md ? EVP_MD_get_size(ctx->md) : 0;
  return n < 0 ? 0 : static_cast<size_t>(n);
}

int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
  // A new digest needs a key of its own; a key needs a digest.
  if (md && md != ctx->md && (!key || len < 0)) return 0;
  if (!md) md = ctx->md;
  if (!md || (key && len < 0)) return 0;
  if ((EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) return 0;
  if (!key && !ctx->keyed) return 0;
  const bool sha256 = !impl && EVP_MD_get_type(md) == NID_sha256;
  ctx->md = md;
  if (sha256) {
    if (key) SetSha256Key(ctx, key, len);
    ctx->keyed = true;
    ctx->work = ctx->inner;
    ctx->mode = Mode::sha256;
    return 1;
  }
  ctx->mode = Mode::unset;
  if (key) {
    ctx->key_length = -1;  // the SHA-256 pads, if any, are no longer this key's
    ctx->keyed = SetEvpKey(ctx, key, len, md, impl);
    if (!ctx->keyed) return 0;
  }
  if (!EVP_MD_CTX_copy_ex(ctx->evp_work, ctx->evp_inner)) return 0;
  ctx->mode = Mode::evp;
  return 1;
}

int HMAC_Init(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md) {
  if (key && md) HMAC_CTX_reset(ctx);
  return HMAC_Init_ex(ctx, key, len, md, nullptr);
}

int HMAC_Update(HMAC_CTX* ctx, const unsigned char* data, size_t len) {
  switch (ctx->mode) {
    case Mode::sha256: return SHA256_Update(&ctx->work, data, len);
    case Mode::evp: return EVP_DigestUpdate(ctx->evp_work, data, len);
    case Mode::unset:
    case Mode::finished: break;
  }
  return 0;
}

int HMAC_Final(HMAC_CTX* ctx, unsigned char* md, unsigned int* len) {
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int ok = 0;
  if (ctx->mode == Mode::sha256) {
    SHA256_Final(inner, &ctx->work);
    SHA256_CTX outer = ctx->outer;
    SHA256_Update(&outer, inner, kDigest);
    SHA256_Final(md, &outer);
    OPENSSL_cleanse(&outer, sizeof outer);
    n = kDigest;
    ok = 1;
  } else if (ctx->mode == Mode::evp) {
    ok = EVP_DigestFinal_ex(ctx->evp_work, inner, &n) && EVP_MD_CTX_copy_ex(ctx->evp_work, ctx->evp_outer) &&
         EVP_DigestUpdate(ctx->evp_work, inner, n) && EVP_DigestFinal_ex(ctx->evp_work, md, &n);
  }
  OPENSSL_cleanse(inner, sizeof inner);
  if (ctx->mode != Mode::unset) ctx->mode = Mode::finished;
  if (ok && len) *len = n;
  return ok;
}

namespace pg::hmac {

bool Active() noexcept {
  const struct {
    const char* name;
    void* ours;
  } functions[] = {
      {"HMAC_CTX_new", reinterpret_cast<void*>(&HMAC_CTX_new)},
      {"HMAC_CTX_free", reinterpret_cast<void*>(&HMAC_CTX_free)},
      {"HMAC_CTX_reset", reinterpret_cast<void*>(&HMAC_CTX_reset)},
      {"HMAC_CTX_copy", reinterpret_cast<void*>(&HMAC_CTX_copy)},
      {"HMAC_CTX_set_flags", reinterpret_cast<void*>(&HMAC_CTX_set_flags)},
      {"HMAC_CTX_get_md", reinterpret_cast<void*>(&HMAC_CTX_get_md)},
      {"HMAC_size", reinterpret_cast<void*>(&HMAC_size)},
      {"HMAC_Init", reinterpret_cast<void*>(&HMAC_Init)},
      {"HMAC_Init_ex", reinterpret_cast<void*>(&HMAC_Init_ex)},
      {"HMAC_Update", reinterpret_cast<void*>(&HMAC_Update)},
      {"HMAC_Final", reinterpret_cast<void*>(&HMAC_Final)},
  };
  for (const auto& f : functions) {
    if (dlsym(RTLD_DEFAULT, f.name) != f.ours) return false;
  }
  return true;
}

std::uint64_t Sha256KeysPaddedOnThisThread() noexcept { return padded_on_this_thread; }

}  // namespace pg::hmac
