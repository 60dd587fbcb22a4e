// The syntax of a request's Host field value: uri-host [ ":" port ], where
// uri-host is a registered name (unreserved characters, sub-delimiters and
// percent escapes), an IPv4 address, or a bracketed IPv6 or "v<hex>."
// literal, and port is any run of digits. The empty value is valid (a
// request whose target has no authority). Pure; safe from any thread.
#pragma once

#include <string_view>

namespace http {

bool valid_host(std::string_view value) noexcept;

}  // namespace http
