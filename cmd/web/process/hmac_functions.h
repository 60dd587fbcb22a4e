// Internal to the process part: the two implementations the exported HMAC
// functions forward to, as tables of the eleven.
#pragma once

#include <openssl/hmac.h>

#include <cstddef>

namespace web::process::detail {

struct HmacFunctions {
  HMAC_CTX* (*ctx_new)();
  void (*ctx_free)(HMAC_CTX*);
  int (*ctx_reset)(HMAC_CTX*);
  int (*ctx_copy)(HMAC_CTX*, HMAC_CTX*);
  void (*ctx_set_flags)(HMAC_CTX*, unsigned long);
  const EVP_MD* (*ctx_get_md)(const HMAC_CTX*);
  std::size_t (*size)(const HMAC_CTX*);
  int (*init)(HMAC_CTX*, const void*, int, const EVP_MD*);
  int (*init_ex)(HMAC_CTX*, const void*, int, const EVP_MD*, ENGINE*);
  int (*update)(HMAC_CTX*, const unsigned char*, std::size_t);
  int (*final)(HMAC_CTX*, unsigned char*, unsigned int*);
};

// The program's own (hmac.cpp). An HMAC-SHA-256 runs on the SHA-256 block
// functions when its digest is the default provider's SHA-256 and no engine
// is involved: EVP_sha256() while an implicit fetch of SHA2-256 resolves to
// the default provider, or a SHA2-256 fetched from the default provider; no
// ENGINE given with the key, none since the context's last reset, none
// registered as the default for SHA-256, and no context flags. That is
// checked whenever a key is set, except when the same key is set again for
// the same digest. Everything else is OpenSSL's own HMAC construction on
// three EVP digest contexts (the key's inner and outer states and the
// running one), which gives OpenSSL's results and errors, its engine and
// provider semantics included, because EVP digests never call back into
// these functions. (OpenSSL's HMAC EVP_MAC and EVP_PKEY routes would: its
// HMAC provider is built on the HMAC_CTX functions, which are these.)
extern const HmacFunctions kProgramHmac;

// The start-up check, for a libcrypto of major version `running_major`: it
// is the one this was built against, and known-answer HMACs (RFC 4231's
// cases 2 and 6) through kProgramHmac are right.
bool startup_check_passes(unsigned running_major);

}  // namespace web::process::detail
