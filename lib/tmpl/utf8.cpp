/*
 * Decodes, encodes and validates UTF-8 and tests code points for white space and printability,
 * using fixed comparisons rather than lookup tables. Decoding reports malformed input through its
 * result and length together, and both whole-text checks depend on that pair. The printable test
 * in turn builds on the white space test.
 */
#include "lib/tmpl/utf8.h"

namespace tmpl {

// Needs i < s.size(). The length is raised above 1 only after every check has passed, so a caller
// that skips len bytes after an error resumes at the very next byte.
char32_t decode_rune(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  len = 1;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c;
  std::size_t need;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  // i + need is the index of the last continuation byte, so a sequence cut off by the end of the
  // text is refused before any read past it.
  if (i + need >= s.size()) return kRuneError;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  len = need + 1;
  return r;
}

// Each continuation byte carries six bits. U+20AC takes the three-byte branch: E0 | 2 gives E2,
// then 80 | 2 gives 82, and 80 | 2C gives AC.
void append_rune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool is_unicode_space(char32_t r) noexcept {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool is_all_space(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = decode_rune(s, i, len);
    // Testing the rune alone would also reject a correctly encoded U+FFFD, which decodes with len
    // 3; the length singles out real errors.
    if (r == kRuneError && len == 1) return false;
    if (!is_unicode_space(r)) return false;
    i += len;
  }
  return true;
}

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = decode_rune(s, i, len);
    if (r == kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

// Works by exclusion: whatever no test below rules out counts as printable.
bool is_printable(char32_t r) noexcept {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;                       // soft hyphen (a format character)
  if (r != ' ' && is_unicode_space(r)) return false;  // only the ASCII space prints as itself
  if (r >= 0x200B && r <= 0x200F) return false;      // zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;      // separators and embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  // The mask drops the lowest bit and the plane number, so one test catches the last two code
  // points of each plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;          // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xF0000) return false;
  return r <= 0x10FFFF;
}

}  // namespace tmpl
