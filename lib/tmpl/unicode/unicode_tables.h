// Classes of code points as Unicode 13.0.0 defines them, for identifiers and
// for what prints as itself. The tables are generated into
// unicode_tables.cpp by gen_unicode_tables.py; utf8.h has the questions
// the rest of the engine asks.
#pragma once

#include <span>

namespace tmpl::unicode {

// The code points first..last. Each table is sorted, its ranges disjoint
// and not adjacent.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

std::span<const CodePointRange> letters() noexcept;     // General_Category L*
std::span<const CodePointRange> digits() noexcept;      // General_Category Nd
std::span<const CodePointRange> printables() noexcept;  // L*, M*, N*, P*, S* and U+0020

}  // namespace tmpl::unicode
