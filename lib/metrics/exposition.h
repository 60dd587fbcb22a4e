// The Prometheus text exposition format (version 0.0.4), written into a
// string: each family's "# HELP" and "# TYPE" lines, then its samples, with
// help texts and label values escaped as the format asks (backslash and
// line feed; in label values also the double quote). Histograms come out
// as their cumulative "_bucket" samples with the "le" label, "_sum" and
// "_count".
//
// The caller keeps the format's rules that are not about text: metric and
// label names that are valid ([a-zA-Z_:][a-zA-Z0-9_:]*), each family begun
// once, before its samples, and a histogram's own labels without "le".
//
// Not thread-safe: one writer per scrape.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "lib/metrics/metrics.h"

namespace metrics {

// The media type of the format, for the answer's Content-Type.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

enum class Type { Counter, Gauge, Histogram };

class Exposition {
 public:
  // The family's HELP and TYPE lines.
  void family(std::string_view name, Type type, std::string_view help);

  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);

  // A histogram's samples: `name`_bucket, `name`_sum, `name`_count.
  void histogram(std::string_view name, Labels labels, const Histogram& h);

  const std::string& text() const noexcept { return out_; }

 private:
  void begin_sample(std::string_view name, std::string_view suffix, Labels labels, const Label* extra = nullptr);
  void end_sample(std::string_view value);

  std::string out_;
};

// A value as the format writes it: "+Inf", "-Inf", "NaN", else the
// shortest text that reads back as the same double.
std::string format_value(double value);

}  // namespace metrics
