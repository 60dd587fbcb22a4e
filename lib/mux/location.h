// The Location of the redirect sent for an unclean path. Pure functions;
// safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace mux {

// `path` with every byte other than an ASCII letter or digit or one of
// -_.~$&+,/:;=@ written as "%" and two upper-case hexadecimal digits.
std::string escape_path(std::string_view path);

// The Location for a redirect to `clean_path`: the escaped path, then, when
// the request target held a "?", "?" and the raw query exactly as received
// (so a bare "?" stays). No scheme or host: the client resolves it against
// the address it asked for.
std::string redirect_location(std::string_view clean_path, bool has_query, std::string_view raw_query);

}  // namespace mux
