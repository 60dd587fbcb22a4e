/*
 * Percent-encodes a path byte by byte and builds a redirect target from it. Both public functions
 * go through append_escaped, so they escape alike; the query alone is appended untouched.
 */
#include "lib/mux/location.h"

namespace mux {
namespace {

bool kept_as_is(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

void append_escaped(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    // Plain char may be signed, and a negative value would give a wrong index after the shift.
    // Byte 0xC3 splits into 12 and 3 and comes out as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string escape_path(std::string_view path) {
  std::string out;
  // Only a lower bound: each escaped byte takes three characters, and the string grows as needed.
  out.reserve(path.size());
  append_escaped(out, path);
  return out;
}

std::string redirect_location(std::string_view clean_path, bool has_query, std::string_view raw_query) {
  std::string out;
  out.reserve(clean_path.size() + (has_query ? raw_query.size() + 1 : 0));
  append_escaped(out, clean_path);
  if (has_query) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

}  // namespace mux
