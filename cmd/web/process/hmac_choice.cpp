// The exported HMAC_CTX family, and the one choice of what runs behind it.
//
// libcrypto's functions and the program's keep contexts of different types,
// and libcrypto's call the exported functions (these) from inside
// themselves, so the two can never serve one process together: the choice
// is made once, before the first context exists, and holds for the life of
// the process. Forwarding to libcrypto's means every one of the eleven
// forwards; libcrypto's calls to them then come back here and go on to its
// own again.
//
// HMAC_Init is deprecated in OpenSSL 3.0, but still exported and called.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>

#include <cstdlib>
#include <cstring>

#include "cmd/web/process/hmac_functions.h"
#include "cmd/web/process/process.h"

namespace {

using web::process::Hmac;
using web::process::detail::HmacFunctions;
using web::process::detail::kProgramHmac;

struct Choice {
  Hmac hmac;
  HmacFunctions functions;
};

// What serves when neither implementation can: every call fails.
const HmacFunctions kNoHmac = {
    +[]() -> HMAC_CTX* { return nullptr; },
    +[](HMAC_CTX*) {},
    +[](HMAC_CTX*) { return 0; },
    +[](HMAC_CTX*, HMAC_CTX*) { return 0; },
    +[](HMAC_CTX*, unsigned long) {},
    +[](const HMAC_CTX*) -> const EVP_MD* { return nullptr; },
    +[](const HMAC_CTX*) -> std::size_t { return 0; },
    +[](HMAC_CTX*, const void*, int, const EVP_MD*) { return 0; },
    +[](HMAC_CTX*, const void*, int, const EVP_MD*, ENGINE*) { return 0; },
    +[](HMAC_CTX*, const unsigned char*, std::size_t) { return 0; },
    +[](HMAC_CTX*, unsigned char*, unsigned int*) { return 0; },
};

template <class F>
bool next(F*& f, const char* name, F* ours) {
  void* p = dlsym(RTLD_NEXT, name);
  if (!p || p == reinterpret_cast<void*>(ours)) return false;
  f = reinterpret_cast<F*>(p);
  return true;
}

// libcrypto's own eleven, found after this program's in the lookup order.
bool libcrypto(HmacFunctions& f) {
  return next(f.ctx_new, "HMAC_CTX_new", &HMAC_CTX_new) && next(f.ctx_free, "HMAC_CTX_free", &HMAC_CTX_free) &&
         next(f.ctx_reset, "HMAC_CTX_reset", &HMAC_CTX_reset) && next(f.ctx_copy, "HMAC_CTX_copy", &HMAC_CTX_copy) &&
         next(f.ctx_set_flags, "HMAC_CTX_set_flags", &HMAC_CTX_set_flags) &&
         next(f.ctx_get_md, "HMAC_CTX_get_md", &HMAC_CTX_get_md) && next(f.size, "HMAC_size", &HMAC_size) &&
         next(f.init, "HMAC_Init", &HMAC_Init) && next(f.init_ex, "HMAC_Init_ex", &HMAC_Init_ex) &&
         next(f.update, "HMAC_Update", &HMAC_Update) && next(f.final, "HMAC_Final", &HMAC_Final);
}

// RFC 4231's test cases 2 (a short key, the key set again for a second MAC)
// and 6 (a key longer than the block), through the program's functions.
bool known_answers_right() {
  const HmacFunctions& f = kProgramHmac;
  struct Case {
    const char* key;
    int key_length;
    const char* message;
    unsigned char mac[32];
  };
  static const unsigned char kLongKey[131] = {
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  const Case cases[] = {
      {"Jefe", 4, "what do ya want for nothing?", {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                                                   0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                                                   0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43}},
      {reinterpret_cast<const char*>(kLongKey),
       sizeof kLongKey,
       "Test Using Larger Than Block-Size Key - Hash Key First",
       {0x60, 0xe4, 0x31, 0x59, 0x1e, 0xe0, 0xb6, 0x7f, 0x0d, 0x8a, 0x26, 0xaa, 0xcb, 0xf5, 0xb7, 0x7f,
        0x8e, 0x0b, 0xc6, 0x21, 0x37, 0x28, 0xc5, 0x14, 0x05, 0x46, 0x04, 0x0f, 0x0e, 0xe3, 0x7f, 0x54}},
  };
  HMAC_CTX* c = f.ctx_new();
  if (!c) return false;
  bool right = true;
  for (const Case& k : cases) {
    for (int round = 0; round < 2 && right; ++round) {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      const auto* message = reinterpret_cast<const unsigned char*>(k.message);
      right = f.init_ex(c, k.key, k.key_length, EVP_sha256(), nullptr) == 1 &&
              f.update(c, message, std::strlen(k.message)) == 1 && f.final(c, mac, &n) == 1 && n == sizeof k.mac &&
              std::memcmp(mac, k.mac, n) == 0;
    }
  }
  f.ctx_free(c);
  return right;
}

bool forced_to_libcrypto() {
  const char* v = std::getenv("KALENDOWEB_HMAC");
  return v && std::strcmp(v, "libcrypto") == 0;
}

Choice decide() {
  const bool forced = forced_to_libcrypto();
  const bool checked = !forced && web::process::detail::startup_check_passes(OPENSSL_version_major());
  if (checked) return {Hmac::Program, kProgramHmac};
  if (HmacFunctions lib{}; libcrypto(lib)) return {forced ? Hmac::Libcrypto : Hmac::CheckFailed, lib};
  // Forced, but libcrypto's are not to be found: the program's, if right.
  if (forced && web::process::detail::startup_check_passes(OPENSSL_version_major())) {
    return {Hmac::Program, kProgramHmac};
  }
  return {Hmac::Unavailable, kNoHmac};
}

const Choice& the_choice() {
  static const Choice choice = decide();
  return choice;
}

const HmacFunctions& chosen() { return the_choice().functions; }

}  // namespace

HMAC_CTX* HMAC_CTX_new() { return chosen().ctx_new(); }
void HMAC_CTX_free(HMAC_CTX* ctx) { chosen().ctx_free(ctx); }
int HMAC_CTX_reset(HMAC_CTX* ctx) { return chosen().ctx_reset(ctx); }
int HMAC_CTX_copy(HMAC_CTX* dctx, HMAC_CTX* sctx) { return chosen().ctx_copy(dctx, sctx); }
void HMAC_CTX_set_flags(HMAC_CTX* ctx, unsigned long flags) { chosen().ctx_set_flags(ctx, flags); }
const EVP_MD* HMAC_CTX_get_md(const HMAC_CTX* ctx) { return chosen().ctx_get_md(ctx); }
size_t HMAC_size(const HMAC_CTX* ctx) { return chosen().size(ctx); }
int HMAC_Init(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md) { return chosen().init(ctx, key, len, md); }
int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
  return chosen().init_ex(ctx, key, len, md, impl);
}
int HMAC_Update(HMAC_CTX* ctx, const unsigned char* data, size_t len) { return chosen().update(ctx, data, len); }
int HMAC_Final(HMAC_CTX* ctx, unsigned char* md, unsigned int* len) { return chosen().final(ctx, md, len); }

namespace web::process {

bool detail::startup_check_passes(unsigned running_major) {
  return running_major == OPENSSL_VERSION_MAJOR && known_answers_right();
}

Hmac hmac_choice() noexcept { return the_choice().hmac; }

bool hmac_bound() noexcept {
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

}  // namespace web::process
