/*
 * Parses template files and executes one entry in a single call, reads timeout texts, and turns a
 * render outcome into a process exit status.
 */
#include "tools/render.h"

namespace tools {

std::expected<void, tmpl::Error> render(std::span<const tmpl::SourceFile> files, std::string_view entry,
                                        const tmpl::Value& data, tmpl::Sink& out, const tmpl::ExecLimits& limits) {
  auto set = tmpl::Set::parse(files);
  if (!set) return std::unexpected(std::move(set.error()));
  return set->execute(entry, data, out, limits);
}

bool parse_timeout(std::string_view text, std::chrono::milliseconds& out) {
  std::size_t i = 0;
  double value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) value = value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true, scale /= 10) {
      value += (text[i] - '0') * scale;
    }
  }
  // Digits may stand on either side of the point, so ".5s" and "5.s" pass but ".s" does not.
  if (!digits || value > 1e9) return false;
  std::string_view unit = text.substr(i);
  double ms;
  if (unit == "ms")
    ms = value;
  else if (unit == "s")
    ms = value * 1e3;
  else if (unit == "m")
    ms = value * 60e3;
  else if (unit == "h")
    ms = value * 3600e3;
  else
    return false;
  // Checked after scaling, so 0.5ms is refused while 0.5s is 500. The cast then drops any
  // fraction: 1.5ms becomes 1.
  if (ms < 1 || ms > 86400e3) return false;
  out = std::chrono::milliseconds(static_cast<int64_t>(ms));
  return true;
}

int exit_status(const std::expected<void, tmpl::Error>& outcome) noexcept {
  if (outcome) return 0;
  return outcome.error().kind == tmpl::ErrorKind::Parse ? 2 : 3;
}

}  // namespace tools
