// The service program's process-wide policies, which no library may carry:
//
//  - HMAC. The program defines OpenSSL's whole HMAC_CTX family (HMAC_CTX_new,
//    _free, _reset, _copy, _set_flags, _get_md, HMAC_size, HMAC_Init,
//    HMAC_Init_ex, HMAC_Update, HMAC_Final), exported from the executable, so
//    that the dynamic linker binds libpq's calls and libcrypto's own to them.
//    A SCRAM-SHA-256 login derives the password's key with 4,096
//    HMAC-SHA-256s; through OpenSSL 3.0's functions each one fetches its
//    digest from the provider store, about 4 ms of CPU per login. Here an
//    HMAC-SHA-256 keyed for the default provider's SHA-256, with no engine,
//    pads its key once while the same key is set again (a long key is hashed
//    once too) and costs two SHA-256 blocks. Every other digest, provider,
//    engine or context flag takes OpenSSL's own construction on EVP digest
//    contexts, with OpenSSL's results and errors (hmac_functions.h).
//  - Memory. After a session that read a large amount of row data, free
//    memory goes back to the system once the last open session closes.
//
// install() puts both in place; call it once at the top of main(), before
// any thread starts. The HMAC functions choose their implementation once,
// on the first call of any of them (install() makes that call), and keep it
// for the life of the process: the program's own after a start-up check
// (libcrypto's major version is the one this was built against, and a
// known-answer HMAC through the program's functions is right), else
// libcrypto's own functions, to which all eleven then forward. The
// environment variable KALENDOWEB_HMAC=libcrypto forces the forwarding, a
// diagnostic switch read once with that choice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace web::process {

enum class Hmac : unsigned char {
  Program,      // the program's functions
  Libcrypto,    // forwarded to libcrypto's: KALENDOWEB_HMAC=libcrypto
  CheckFailed,  // forwarded to libcrypto's: the start-up check failed
  Unavailable,  // the check failed and libcrypto's could not be found:
                // every HMAC call fails (SCRAM logins fail, nothing else)
};

struct Installed {
  Hmac hmac;
};

// Makes the HMAC choice, installs the trim policy as the process's session
// observer. Prints one dated line on stderr when the start-up check failed,
// nothing otherwise. Call once, before threads.
Installed install() noexcept;

// The HMAC choice (made now if no HMAC function was called yet).
Hmac hmac_choice() noexcept;

// Whether every one of the eleven functions the process binds is this
// program's (false when a library loaded before it defines them again).
bool hmac_bound() noexcept;

// How many SHA-256 keys this thread has padded (hashing the long ones) on
// the program's fast path: a login pads a handful however many HMACs it
// computes, and none when the functions forward to libcrypto.
std::uint64_t sha256_keys_padded_on_this_thread() noexcept;

// Blocks at least this large are mapped from the system on their own and
// returned to it when freed (install() fixes the allocator's threshold).
inline constexpr std::size_t kMmapThreshold = std::size_t(256) << 10;
// At most this many allocator arenas, whatever the number of threads.
inline constexpr unsigned kMallocArenas = 8;

// Row data above which a session counts as large: a result this large
// leaves megabytes free in the allocator arena of the thread that read it.
inline constexpr std::size_t kTrimAfterBytes = std::size_t(4) << 20;

// The trim policy, as the session observer calls it: when the last open
// session of the process closes and a large one has closed since the last
// trim, every allocator arena's free memory goes back to the system.
// Trimming only once no session is open keeps a burst of large requests
// from paying for it on every request. Thread-safe.
void session_opened() noexcept;
void session_closed(std::size_t row_bytes) noexcept;

}  // namespace web::process
