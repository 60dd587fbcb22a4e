#include "lib/http/sniff.h"

#include <array>
#include <cstdint>

namespace http {
namespace {

constexpr bool is_ws(unsigned char c) noexcept {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text: controls other than tab, line feed, form
// feed, carriage return and escape.
constexpr bool is_binary(unsigned char c) noexcept {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view skip_ws(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && is_ws(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

bool starts_with(std::string_view d, std::string_view prefix) { return d.substr(0, prefix.size()) == prefix; }

// An HTML opening: the pattern compared without regard to case, then a
// tag-terminating byte (blank or '>').
bool html_match(std::string_view d, std::string_view pattern) {
  if (d.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = d[i];
    char p = pattern[i];
    if (p >= 'A' && p <= 'Z') c = static_cast<char>(c & 0xdf);  // ASCII upper-case
    if (c != p) return false;
  }
  char t = d[pattern.size()];
  return t == ' ' || t == '>';
}

// A pattern with a mask: byte i matches when (d[i] & mask[i]) == pattern[i].
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

bool masked_match(std::string_view d, const Masked& m) {
  if (d.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlPatterns = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// Byte-order marks, images, audio and video, in the order they are tried.
constexpr std::array kBinaryPatterns = {
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    Masked{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Masked{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Masked{"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    Masked{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Masked{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Masked{"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    Masked{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Fonts, archives and WebAssembly, tried after the video signatures.
constexpr std::array kFontAndArchivePatterns = {
    Masked{"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
    Masked{"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
    Masked{"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
    Masked{"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
    Masked{"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
    Masked{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    Masked{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    Masked{"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    Masked{"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    Masked{"\x00"
           "asm"sv,
           "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
};

std::uint32_t be32(std::string_view d) {
  return (std::uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[2])} << 8) | std::uint32_t{static_cast<unsigned char>(d[3])};
}

// An ISO base media file beginning with an "ftyp" box that names an mp4
// brand, either as the major brand or among the compatible brands (the
// minor version at offset 12 is not a brand).
bool is_mp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box = be32(d);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t at = 8; at < box; at += 4) {
    if (at == 12) continue;
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An embedded OpenType font: 34 bytes of anything, then "LP".
bool is_eot(std::string_view d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

}  // namespace

std::string detect_content_type(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  std::string_view text = skip_ws(data);
  for (auto pattern : kHtmlPatterns) {
    if (html_match(text, pattern)) return "text/html; charset=utf-8";
  }
  if (starts_with(text, "<?xml")) return "text/xml; charset=utf-8";
  if (starts_with(data, "%PDF-")) return "application/pdf";
  if (starts_with(data, "%!PS-Adobe-")) return "application/postscript";

  for (const auto& m : kBinaryPatterns) {
    if (masked_match(data, m)) return m.type;
  }
  if (is_mp4(data)) return "video/mp4";
  if (starts_with(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (is_eot(data)) return "application/vnd.ms-fontobject";
  for (const auto& m : kFontAndArchivePatterns) {
    if (masked_match(data, m)) return m.type;
  }

  for (char c : data) {
    if (is_binary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
