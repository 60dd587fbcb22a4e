/*
 * Appends metric families and samples to one growing string, so the order of the caller's calls is
 * the order of the output. A sample line is built in two halves: begin_sample writes the name and
 * label set, end_sample the blank, the value and the line feed, and nothing else may be appended
 * between them. Numbers become text through std::to_chars, which ignores the locale, so the
 * decimal point stays a point.
 */
#include "lib/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

constexpr std::string_view type_name(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  // Reached only by a value outside the three enumerators; it keeps the function from running off
  // its end.
  return "untyped";
}

// Help texts escape backslash and line feed; label values the double
// quote as well.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

// The view returned points into `buf`, so it must be used before that buffer is written again or
// goes out of scope.
template <class Int>
std::string_view int_text(Int v, char (&buf)[24]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  return {buf, static_cast<std::size_t>(end - buf)};
}

}  // namespace

std::string format_value(double value) {
  // NaN and the infinities go first because std::to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";  // cannot happen: 32 bytes hold any double
  return {buf, static_cast<std::size_t>(end - buf)};
}

void Exposition::family(std::string_view name, Type type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type_name(type);
  out_ += '\n';
}

void Exposition::begin_sample(std::string_view name, std::string_view suffix, Labels labels, const Label* extra) {
  out_ += name;
  out_ += suffix;
  // Without labels the braces are left out too, as in "x_level -2".
  if (labels.size() == 0 && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.first;
    out_ += "=\"";
    append_escaped(out_, l.second, true);
    out_ += '"';
  };
  for (const Label& l : labels) one(l);
  // The extra label follows the caller's own, giving for example {route="front",le="0.5"}.
  if (extra) one(*extra);
  out_ += '}';
}

void Exposition::end_sample(std::string_view value) {
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
  begin_sample(name, {}, labels);
  end_sample(format_value(value));
}

void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
  char buf[24];
  begin_sample(name, {}, labels);
  end_sample(int_text(value, buf));
}

void Exposition::sample(std::string_view name, Labels labels, std::int64_t value) {
  char buf[24];
  begin_sample(name, {}, labels);
  end_sample(int_text(value, buf));
}

void Exposition::histogram(std::string_view name, Labels labels, const Histogram& h) {
  // One snapshot feeds all the lines, so "_count" equals the "+Inf" bucket even while other
  // threads observe.
  const Histogram::Snapshot snap = h.snapshot();
  const auto bounds = h.bounds();
  char buf[24];
  for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
    // The snapshot has one entry more than there are bounds: with bounds 0.005 and 0.5, i = 2 is
    // the "+Inf" bucket. The text needs a named string because the label below only holds a view
    // of it.
    const std::string le = i < bounds.size() ? format_value(bounds[i]) : "+Inf";
    const Label extra{"le", le};
    begin_sample(name, "_bucket", labels, &extra);
    end_sample(int_text(snap.cumulative[i], buf));
  }
  begin_sample(name, "_sum", labels);
  end_sample(format_value(snap.sum));
  begin_sample(name, "_count", labels);
  end_sample(int_text(snap.count, buf));
}

}  // namespace metrics
