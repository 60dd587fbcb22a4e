#include "lib/tmpl/format/printf.h"

#include "lib/tmpl/format/format.h"
#include "lib/tmpl/format/print.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

// Widths, precisions and argument numbers above this are refused.
constexpr int kMaxNumber = 1000000;

// One %-directive as read from the format.
struct Directive {
  FormatFlags flags;
  bool bad_width = false;  // "*" without an integer operand
  bool bad_prec = false;   // ".*" without a non-negative integer operand
  bool good_index = true;  // false: a bad "[n]" or one in a place it cannot be
  bool no_verb = false;    // the format ended inside the directive
  char32_t verb = 0;
  std::size_t arg = 0;  // the operand the verb consumes
};

// Reads directives one after another, keeping the position in the format
// and the next operand, as explicit argument numbers move it.
class Reader {
 public:
  Reader(std::string_view format, std::span<const Value> args) : f_(format), args_(args) {}

  // The literal text up to the next directive, and whether one follows.
  std::string_view text(bool& more) {
    std::size_t start = i_;
    std::size_t pct = f_.find('%', i_);
    more = pct != std::string_view::npos;
    i_ = more ? pct + 1 : f_.size();
    return f_.substr(start, (more ? pct : f_.size()) - start);
  }

  Directive directive() {
    Directive d;
    FormatFlags& fl = d.flags;
    for (; i_ < f_.size(); ++i_) {
      char c = f_[i_];
      if (c == '#')
        fl.sharp = true;
      else if (c == '0')
        fl.zero = !fl.minus;  // zeros pad on the left only
      else if (c == '+')
        fl.plus = true;
      else if (c == '-')
        fl.minus = true, fl.zero = false;
      else if (c == ' ')
        fl.space = true;
      else
        break;
    }
    bool after_index = arg_number(d);
    // Width.
    if (i_ < f_.size() && f_[i_] == '*') {
      ++i_;
      fl.has_width = int_operand(fl.width);
      d.bad_width = !fl.has_width;
      if (fl.width < 0) {
        fl.width = -fl.width;
        fl.minus = true;
        fl.zero = false;
      }
      after_index = false;
    } else {
      fl.has_width = number(fl.width, f_.size());
      if (after_index && fl.has_width) d.good_index = false;  // "%[3]2d"
    }
    // Precision: a '.' that is not the format's last byte.
    if (i_ + 1 < f_.size() && f_[i_] == '.') {
      ++i_;
      if (after_index) d.good_index = false;  // "%[3].2d"
      after_index = arg_number(d);
      if (i_ < f_.size() && f_[i_] == '*') {
        ++i_;
        fl.has_prec = int_operand(fl.prec);
        if (fl.prec < 0) {
          fl.prec = 0;
          fl.has_prec = false;
        }
        d.bad_prec = !fl.has_prec;
        after_index = false;
      } else {
        fl.has_prec = true;
        if (!number(fl.prec, f_.size())) fl.prec = 0;
      }
    }
    if (!after_index) arg_number(d);
    if (i_ >= f_.size()) {
      d.no_verb = true;
      return d;
    }
    std::size_t len;
    d.verb = decode_rune(f_, i_, len);
    i_ += len;
    if (d.verb == 'v') {
      fl.sharp_v = fl.sharp;
      fl.sharp = false;
      fl.plus_v = fl.plus;
      fl.plus = false;
    }
    d.arg = next_;
    return d;
  }

  // Marks the operand of `d` as consumed.
  void consumed() { ++next_; }

  std::size_t next() const noexcept { return next_; }
  // True once a directive chose its operand by number: unused operands are
  // then not reported.
  bool reordered() const noexcept { return reordered_; }

 private:
  // Digits at the position, up to `end`; false when there are none. An
  // absurdly long number consumes the rest of the format.
  bool number(int& out, std::size_t end) {
    out = 0;
    if (i_ >= end) return false;
    bool any = false;
    for (; i_ < end && f_[i_] >= '0' && f_[i_] <= '9'; ++i_) {
      if (out > kMaxNumber) {
        out = 0;
        i_ = end;
        return false;
      }
      out = out * 10 + (f_[i_] - '0');
      any = true;
    }
    return any;
  }

  // An explicit "[n]" at the position: the next operand becomes n-1.
  // Returns whether one was read well.
  bool arg_number(Directive& d) {
    if (i_ >= f_.size() || f_[i_] != '[') return false;
    reordered_ = true;
    std::size_t close = f_.find(']', i_ + 1);
    if (f_.size() - i_ < 3 || close == std::string_view::npos) {
      ++i_;
      d.good_index = false;
      return false;
    }
    std::size_t save = i_;
    i_ = save + 1;
    int n = 0;
    bool ok = number(n, close) && i_ == close;
    i_ = close + 1;
    if (ok && n >= 1 && static_cast<std::size_t>(n - 1) < args_.size()) {
      next_ = static_cast<std::size_t>(n - 1);
      return true;
    }
    d.good_index = false;
    return ok;
  }

  // A width or precision taken from the next operand.
  bool int_operand(int& out) {
    out = 0;
    if (next_ >= args_.size()) return false;
    const Value& v = args_[next_++];
    if (v.kind() != Kind::Int) return false;
    int64_t i = v.as_int();
    if (i > kMaxNumber || i < -kMaxNumber) return false;
    out = static_cast<int>(i);
    return true;
  }

  std::string_view f_;
  std::span<const Value> args_;
  std::size_t i_ = 0;
  std::size_t next_ = 0;
  bool reordered_ = false;
};

void append_marker(std::string& out, char32_t verb, std::string_view what) {
  out += "%!";
  append_rune(out, verb);
  out += what;
}

void append_extra(std::string& out, std::span<const Value> extra) {
  out += "%!(EXTRA ";
  for (std::size_t k = 0; k < extra.size(); ++k) {
    if (k) out += ", ";
    if (extra[k].is_nil()) {
      out += "<nil>";
    } else {
      out += type_name(extra[k]);
      out += '=';
      format_operand(out, FormatFlags{}, extra[k], 'v');
    }
  }
  out += ')';
}

}  // namespace

void append_printf(std::string& out, std::string_view format, std::span<const Value> args) {
  Reader r(format, args);
  for (;;) {
    bool more;
    out += r.text(more);
    if (!more) break;
    Directive d = r.directive();
    if (d.bad_width) out += "%!(BADWIDTH)";
    if (d.bad_prec) out += "%!(BADPREC)";
    if (d.no_verb) {
      out += "%!(NOVERB)";
      break;
    }
    if (d.verb == '%') {
      out += '%';  // takes no operand and ignores width and precision
    } else if (!d.good_index) {
      append_marker(out, d.verb, "(BADINDEX)");
    } else if (d.arg >= args.size()) {
      append_marker(out, d.verb, "(MISSING)");
    } else {
      format_operand(out, d.flags, args[d.arg], d.verb);
      r.consumed();
    }
  }
  if (!r.reordered() && r.next() < args.size()) append_extra(out, args.subspan(r.next()));
}

}  // namespace tmpl
