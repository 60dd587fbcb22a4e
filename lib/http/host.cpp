/*
 * Checks a Host value in one pass without allocating: valid_host splits off the port, then hands
 * the rest to the checker for its form. A leading '[' selects the literal checkers, otherwise the
 * name checker runs.
 */
#include "lib/http/host.h"

#include <arpa/inet.h>

#include <cstring>

namespace http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also finds the terminating NUL of its string, so without the first test a NUL byte would
// count as a delimiter.
bool is_sub_delim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// Unreserved characters, sub-delimiters and "%" HEXDIG HEXDIG. An IPv4
// address is one of these too.
bool valid_reg_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (is_unreserved(c) || is_sub_delim(c)) continue;
    // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 is not below 3, so the escape is
    // refused.
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool valid_future_literal(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && is_hex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  // Nothing follows the dot, as in "v12.", which passes the length test above.
  if (++i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!is_unreserved(s[i]) && !is_sub_delim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

bool valid_ipv6(std::string_view s) {
  char text[INET6_ADDRSTRLEN];
  if (s.empty() || s.size() >= sizeof text) return false;
  // inet_pton needs a terminated string and a view need not have one, hence the copy; the length
  // test keeps room for the NUL.
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text, &addr) == 1;
}

}  // namespace

bool valid_host(std::string_view value) noexcept {
  std::string_view host = value;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = host.substr(1, close - 1);
    if (!valid_ipv6(literal) && !valid_future_literal(literal)) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Splitting at the last colon leaves "a:b" as the host of "a:b:80", which the name check then
    // refuses because a colon is not allowed there.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!valid_reg_name(host)) return false;
  }
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace http
