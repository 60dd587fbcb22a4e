/*
 * Copies the input in one left-to-right pass, choosing at each position between a short escape,
 * the byte itself, a whole UTF-8 sequence and a \xNN escape. Malformed input is no error: a byte
 * that starts no complete sequence is escaped alone and the scan resumes at the next byte, so
 * valid text after it survives.
 */
#include "lib/text/quote.h"

namespace text {
namespace {

// The length of the well-formed UTF-8 sequence starting at s[i] (overlong
// forms and surrogates included in what is refused), or 0.
size_t utf8_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    // Surrogates: ed a0 80 would decode to U+D800, so after 0xed the second byte stops at 0x9f.
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must precede the reads below, which would run past the end on a truncated sequence.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::string quoted(std::string_view s, NonAscii non_ascii) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\a': escape = "\\a"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\v': escape = "\\v"; break;
      default: break;
    }
    if (escape != nullptr) {
      out += escape;
      continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0x80 && non_ascii == NonAscii::KeepUtf8) {
      if (const size_t len = utf8_length(s, i); len > 0) {
        out.append(s.substr(i, len));
        // The loop's ++i adds the last step: for e2 82 ac, i grows by 2 here.
        i += len - 1;
        continue;
      }
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  out += '"';
  return out;
}

}  // namespace text
