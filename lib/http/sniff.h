// Content sniffing: the media type of a body from its first bytes, by the
// WHATWG MIME Sniffing rules for an unknown type (HTML and XML recognised,
// then images, audio and video, fonts, archives, then text or binary).
// A pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// How many leading bytes decide the type; later bytes are never looked at.
inline constexpr std::size_t kSniffLength = 512;

// Always a valid media type: "application/octet-stream" when nothing more
// specific fits; "text/plain; charset=utf-8" for empty input.
std::string detect_content_type(std::string_view data);

}  // namespace http
