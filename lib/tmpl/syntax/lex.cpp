/*
 * Cuts the source into tokens with a state machine: next() runs the scanner for the current state,
 * and that scanner picks the next one. Text runs up to a "{{", the delimiter step either swallows
 * a comment or opens an action, and the action step gives one token per call until "}}" leads back
 * to text. Scanners look ahead by index, then call make(), which cuts the token and moves the
 * cursor past it. Failures go through error(), after which next() yields Eof. Token text is a view
 * into the source, or into the lexer for an error message.
 */
#include "lib/tmpl/syntax/lex.h"

#include <cstdio>
#include <cstring>

#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_ascii_alnum(char c) noexcept {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the identifier character at s[i], or 0: '_', a letter or a
// decimal digit of any script (not other numbers such as '²', nor marks,
// punctuation such as '·', or symbols).
std::size_t alnum_len(std::string_view s, std::size_t i) noexcept {
  // Past the end there is no character, so loops that add up this length stop there by themselves.
  if (i >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_ascii_alnum(static_cast<char>(c)) ? 1 : 0;
  std::size_t len;
  char32_t r = decode_rune(s, i, len);
  // A byte of 0x80 or more that decodes with length 1 starts no valid sequence, as UTF-8 needs at
  // least two bytes there.
  if (len == 1 || !(is_letter(r) || is_digit(r))) return 0;
  return len;
}

// "U+0022 '\"'"-style description of the character at s[i].
std::string describe_char(std::string_view s, std::size_t i) {
  std::size_t len = 1;
  char32_t r = i < s.size() ? decode_rune(s, i, len) : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (is_printable(r)) {
    out += " '";
    append_rune(out, r);
    out += '\'';
  }
  return out;
}

struct Keyword {
  std::string_view word;
  Tok tok;
};

// Compared with whole identifiers in lex_word(), so "iffy" stays an Identifier and ".end" a Field.
constexpr Keyword kKeywords[] = {
    {"block", Tok::Block},
    {"break", Tok::Break},
    {"continue", Tok::Continue},
    {"define", Tok::Define},
    {"else", Tok::Else},
    {"end", Tok::End},
    {"if", Tok::If},
    {"nil", Tok::Nil},
    {"range", Tok::Range},
    {"template", Tok::Template},
    {"with", Tok::With},
};

}  // namespace

// pos must not lie before pos_, since newlines are counted going forward and not taken back.
// Moving from 3 to 8 over a newline at 5 sets line_start_ to 6.
void Lexer::advance_to(std::size_t pos) noexcept {
  for (std::size_t i = pos_; i < pos; ++i) {
    if (src_[i] == '\n') {
      ++line_;
      line_start_ = i + 1;
    }
  }
  pos_ = pos;
}

Token Lexer::make(Tok t, std::size_t start, std::size_t end) {
  Token tok;
  tok.type = t;
  tok.text = src_.substr(start, end - start);
  tok.pos = start;
  // The token starts at or after pos_ only for text; everything else is made
  // before advancing, so line_ is the token's line.
  tok.line = line_;
  tok.col = static_cast<int32_t>(start - line_start_);
  advance_to(end);
  return tok;
}

// The position is pos_, which still stands where the failed token began, so an unterminated string
// is reported at its opening quote. err_ owns the message and tok.text views it, so the text lives
// as long as the lexer.
Token Lexer::error(std::string msg) {
  err_ = std::move(msg);
  state_ = State::Done;
  Token tok;
  tok.type = Tok::Error;
  tok.text = err_;
  tok.pos = pos_;
  tok.line = line_;
  tok.col = static_cast<int32_t>(pos_ - line_start_);
  return tok;
}

// `at` may equal src_.size(), where the rest is empty, but not exceed it: substr would throw out
// of a noexcept function. When trim comes back true, the caller must skip two characters to reach
// "}}".
bool Lexer::at_right_delim(std::size_t at, bool& trim) const noexcept {
  std::string_view rest = src_.substr(at);
  if (rest.size() >= 2 + kRight.size() && is_space(rest[0]) && rest[1] == '-' &&
      rest.substr(2, kRight.size()) == kRight) {
    trim = true;
    return true;
  }
  trim = false;
  return rest.substr(0, kRight.size()) == kRight;
}

// Tells what may touch the end of a word: "$x.y" and "$x:=1" split here, but "$x=1" does not, as
// '=' is not in the set. The end of the source counts too, which leaves the unclosed action for
// lex_action() to report.
bool Lexer::at_terminator(std::size_t at) const noexcept {
  if (at >= src_.size()) return true;
  char c = src_[at];
  if (is_space(c)) return true;
  switch (c) {
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(': return true;
    default: return src_.substr(at, kRight.size()) == kRight;
  }
}

Token Lexer::next() {
  for (;;) {
    switch (state_) {
      case State::Done: {
        Token tok;
        tok.type = Tok::Eof;
        tok.pos = src_.size();
        tok.line = line_;
        tok.col = static_cast<int32_t>(pos_ - line_start_);
        return tok;
      }
      case State::Text: {
        Token t = lex_text();
        if (t.type != Tok::Space) return t;  // Space here means "nothing to emit"
        break;
      }
      case State::LeftDelim: {
        Token t = lex_left_delim();
        if (t.type != Tok::Space) return t;  // a comment: back to text
        break;
      }
      case State::Action: return lex_action();
    }
  }
}

Token Lexer::lex_text() {
  // Set by a preceding " -}}". Skipping before the search for "{{" keeps the white space out of
  // the token; text made of nothing else vanishes.
  if (trim_next_text_) {
    trim_next_text_ = false;
    std::size_t p = pos_;
    while (p < src_.size() && is_space(src_[p])) ++p;
    advance_to(p);
  }
  std::size_t x = src_.find(kLeft, pos_);
  std::size_t end = x == std::string_view::npos ? src_.size() : x;
  std::size_t text_end = end;
  if (x != std::string_view::npos) {
    std::size_t after = x + kLeft.size();
    // A '-' is a marker when white space follows: "{{- 3}}" trims, while "{{-3}}" holds the number
    // -3.
    if (after + 1 < src_.size() && src_[after] == '-' && is_space(src_[after + 1])) {
      while (text_end > pos_ && is_space(src_[text_end - 1])) --text_end;
    }
    state_ = State::LeftDelim;
    delim_pos_ = x;
  } else {
    state_ = State::Done;
  }
  if (text_end > pos_) {
    Token t = make(Tok::Text, pos_, text_end);
    // make() stopped at text_end, so this steps over the trimmed white space and counts its
    // newlines. For "a \n{{- x}}" the token is "a" and the cursor lands on "{{".
    advance_to(end);
    return t;
  }
  advance_to(end);
  // The state is already Done, so this call returns Eof and goes no deeper.
  if (state_ == State::Done) return next();
  Token none;
  none.type = Tok::Space;
  return none;
}

Token Lexer::lex_left_delim() {
  std::size_t p = delim_pos_ + kLeft.size();
  bool trim_left = p + 1 < src_.size() && src_[p] == '-' && is_space(src_[p + 1]);
  std::size_t after = trim_left ? p + 2 : p;
  if (src_.substr(after, 2) == "/*") {
    std::size_t close = src_.find("*/", after + 2);
    if (close == std::string_view::npos) return error("unclosed comment");
    bool trim;
    // Reported where the comment starts, however many lines it spans.
    if (!at_right_delim(close + 2, trim)) return error("comment ends before closing delimiter");
    advance_to(close + 2 + (trim ? 2 : 0) + kRight.size());
    trim_next_text_ = trim;
    state_ = State::Text;
    Token none;
    none.type = Tok::Space;
    return none;
  }
  // The token covers just "{{"; the marker is stepped over afterwards.
  Token t = make(Tok::LeftDelim, delim_pos_, p);
  advance_to(after);
  state_ = State::Action;
  paren_depth_ = 0;
  return t;
}

Token Lexer::lex_action() {
  if (pending_error_) return error("unexpected right paren");
  bool trim;
  if (at_right_delim(pos_, trim)) {
    if (paren_depth_ != 0) return error("unclosed left paren");
    std::size_t start = pos_ + (trim ? 2 : 0);
    // Moving first matters when the marker's white space is a newline: make() stamps the current
    // line, which must be that of "}}" itself.
    advance_to(start);
    Token t = make(Tok::RightDelim, start, start + kRight.size());
    trim_next_text_ = trim;
    state_ = State::Text;
    return t;
  }
  if (pos_ >= src_.size()) return error("unclosed action");
  char c = src_[pos_];
  if (is_space(c)) {
    std::size_t p = pos_;
    while (p < src_.size() && is_space(src_[p])) {
      bool t2;
      // In "x  -}}" the run yields a Space of one character, and the next call finds " -}}" as the
      // delimiter. The token cannot be empty, since at_right_delim() has already failed at pos_.
      if (at_right_delim(p, t2) && t2) break;  // leave " -}}" whole
      ++p;
    }
    return make(Tok::Space, pos_, p);
  }
  switch (c) {
    case '=': return make(Tok::Assign, pos_, pos_ + 1);
    case ':':
      if (pos_ + 1 >= src_.size() || src_[pos_ + 1] != '=') return error("expected :=");
      return make(Tok::Declare, pos_, pos_ + 2);
    case '|': return make(Tok::Pipe, pos_, pos_ + 1);
    case ',': return make(Tok::Comma, pos_, pos_ + 1);
    case '"': return lex_quote('"', "unterminated quoted string", Tok::String);
    case '`': return lex_quote('`', "unterminated raw quoted string", Tok::RawString);
    case '\'': return lex_quote('\'', "unterminated character constant", Tok::Char);
    case '$': return lex_word(Tok::Variable);
    case '(': ++paren_depth_; return make(Tok::LeftParen, pos_, pos_ + 1);
    case ')': {
      // The parser reports the stray paren in its context; the lexer stops after it.
      Token t = make(Tok::RightParen, pos_, pos_ + 1);
      if (--paren_depth_ < 0) pending_error_ = true;
      return t;
    }
    case '.':
      if (pos_ + 1 < src_.size() && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9') return lex_number();
      return lex_word(Tok::Field);
    case '+':
    case '-': return lex_number();
    default: break;
  }
  if (c >= '0' && c <= '9') return lex_number();
  if (alnum_len(src_, pos_)) return lex_word(Tok::Identifier);
  if (static_cast<unsigned char>(c) < 0x80 && c >= 0x20 && c < 0x7F) return make(Tok::Punct, pos_, pos_ + 1);
  return error("unrecognized character in action: " + describe_char(src_, pos_));
}

// Fields (.x), variables ($x) and identifiers: a run of letters, digits and
// underscores that must end at a terminator.
Token Lexer::lex_word(Tok type) {
  std::size_t start = pos_;
  std::size_t p = pos_ + (type == Tok::Identifier ? 0 : 1);
  // Nothing follows the sigil: "$" alone is a Variable and "." alone becomes Dot.
  if (type != Tok::Identifier && at_terminator(p)) {
    return make(type == Tok::Variable ? Tok::Variable : Tok::Dot, start, p);
  }
  while (std::size_t n = alnum_len(src_, p)) p += n;
  if (!at_terminator(p)) return error("bad character " + describe_char(src_, p));
  if (type == Tok::Identifier) {
    std::string_view word = src_.substr(start, p - start);
    for (const auto& k : kKeywords) {
      if (word == k.word) return make(k.tok, start, p);
    }
    if (word == "true" || word == "false") return make(Tok::Bool, start, p);
  }
  return make(type, start, p);
}

// Checks the rough shape and leaves the exact rules to parse_number(): "1__0" and "0x" pass here.
// On failure the end returned lies past the offending character, so "3k" is quoted whole.
std::size_t Lexer::scan_number(std::size_t at, bool& ok) const noexcept {
  auto in = [&](std::size_t i, std::string_view set) {
    return i < src_.size() && set.find(src_[i]) != std::string_view::npos;
  };
  std::size_t p = at;
  if (in(p, "+-")) ++p;
  std::string_view digits = "0123456789_";
  bool decimal = true, hex = false;
  if (in(p, "0")) {
    ++p;
    if (in(p, "xX")) {
      ++p, digits = "0123456789abcdefABCDEF_", decimal = false, hex = true;
    } else if (in(p, "oO")) {
      ++p, digits = "01234567_", decimal = false;
    } else if (in(p, "bB")) {
      ++p, digits = "01_", decimal = false;
    }
  }
  while (in(p, digits)) ++p;
  if (in(p, ".")) {
    ++p;
    while (in(p, digits)) ++p;
  }
  // In hexadecimal 'e' is a digit and 'p' opens the exponent: 0x1e3 is an integer, 0x1p3 a float.
  if ((decimal && in(p, "eE")) || (hex && in(p, "pP"))) {
    ++p;
    if (in(p, "+-")) ++p;
    while (in(p, "0123456789_")) ++p;
  }
  if (in(p, "i")) ++p;
  // A letter or digit straight after the number makes it malformed; the
  // message quotes the text up to and including that character.
  if (std::size_t n = alnum_len(src_, p)) {
    ok = false;
    return p + n;
  }
  ok = true;
  return p;
}

Token Lexer::lex_number() {
  bool ok;
  std::size_t end = scan_number(pos_, ok);
  auto bad = [&](std::size_t upto) {
    return error("bad number syntax: \"" + std::string(src_.substr(pos_, upto - pos_)) + "\"");
  };
  if (!ok) return bad(end);
  // The sign must touch the first number: "1 +2" gives two numbers, while "1+2" fails for want of
  // the 'i'.
  if (end < src_.size() && (src_[end] == '+' || src_[end] == '-')) {
    // A complex constant such as 1+2i: the second part must end in 'i'.
    std::size_t end2 = scan_number(end, ok);
    if (!ok || src_[end2 - 1] != 'i') return bad(end2);
    return make(Tok::Number, pos_, end2);
  }
  return make(Tok::Number, pos_, end);
}

// Finds the end of the literal without decoding it; the token keeps its quotes and escapes. Raw
// strings skip the newline and backslash rules and run to the next backquote.
Token Lexer::lex_quote(char close, const char* unterminated, Tok type) {
  std::size_t p = pos_ + 1;
  for (;;) {
    if (p >= src_.size()) return error(unterminated);
    char c = src_[p];
    if (c == close) break;
    if (close != '`') {
      if (c == '\n') return error(unterminated);
      if (c == '\\') {
        if (p + 1 >= src_.size() || src_[p + 1] == '\n') return error(unterminated);
        // Steps over the escaped character, so that \" does not close the string. Whether the
        // escape exists is decided later, in unquote_one().
        ++p;
      }
    }
    ++p;
  }
  return make(type, pos_, p + 1);
}

}  // namespace tmpl
