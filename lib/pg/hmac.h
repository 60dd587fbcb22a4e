// The process's HMAC functions, for SCRAM logins at the speed of the hash.
//
// A SCRAM-SHA-256 login makes libpq derive the password's key with 4,096
// HMAC-SHA-256 computations (PBKDF2), each through OpenSSL's HMAC_CTX
// functions. In OpenSSL 3.0 every one of those calls fetches its digest from
// the provider store (a read lock, reference counts, allocations and a
// cleanse), which makes the derivation about 4 ms of CPU per login, most of
// a page request's work, while the hashing itself is a few hundred
// microseconds.
//
// hmac.cpp therefore defines the whole HMAC_CTX family (HMAC_CTX_new, _free,
// _reset, _copy, _set_flags, _get_md, HMAC_size, HMAC_Init, HMAC_Init_ex,
// HMAC_Update, HMAC_Final) in any program that links lib/pg, with OpenSSL's
// semantics and error returns. The dynamic linker binds libpq's calls, and
// libcrypto's own internal ones, to the program's definitions, so all eleven
// are exported together and the context type is the program's alone. A
// SHA-256 key is padded once and its two padded states are reused while the
// same key is set again on the context; each MAC then costs two SHA-256
// blocks on OpenSSL's own block functions. Any other digest, or an engine,
// runs through EVP digest contexts, as OpenSSL's own HMAC does.
#pragma once

#include <cstdint>

namespace pg::hmac {

// Whether the process's HMAC_Init_ex is this one (it is, unless a library
// loaded before the program's own symbols defines the functions again).
bool Active() noexcept;

// How many SHA-256 keys have been padded on this thread: a login derives
// its keys with a handful, however many HMACs it computes.
std::uint64_t Sha256KeysPaddedOnThisThread() noexcept;

}  // namespace pg::hmac
