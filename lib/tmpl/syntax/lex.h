// Splits template source into tokens: text, delimiters, and the words of
// actions. Comments and the white space taken by trim markers ("{{- ", " -}}")
// never become tokens. Errors arrive as a token of type Error whose text is
// the message; the lexer produces EOF forever after one.
//
// A Lexer reads one source text, which must outlive it; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

enum class Tok : uint8_t {
  Error,
  Eof,
  Text,
  LeftDelim,
  RightDelim,
  Space,
  Bool,
  Char,  // a character constant 'x'
  Number,
  String,     // "..." as written
  RawString,  // `...` as written
  Identifier,
  Field,     // .name
  Variable,  // $ or $name
  Dot,
  Pipe,     // |
  Comma,    // ,
  Punct,    // any other printable ASCII character (a parse error wherever it stands)
  Declare,  // :=
  Assign,   // =
  LeftParen,
  RightParen,
  // Keywords.
  Block,
  Break,
  Continue,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Token {
  Tok type = Tok::Eof;
  std::string_view text;
  std::size_t pos = 0;  // byte offset of the token in the source
  int32_t line = 1;     // line of the token's first byte
  int32_t col = 0;      // bytes before the token on its line
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Token next();

 private:
  enum class State : uint8_t { Text, LeftDelim, Action, Done };

  Token lex_text();
  Token lex_action();
  Token lex_left_delim();
  Token lex_number();
  Token lex_quote(char close, const char* unterminated, Tok type);
  Token lex_word(Tok type);
  Token make(Tok t, std::size_t start, std::size_t end);
  Token error(std::string msg);
  bool at_right_delim(std::size_t at, bool& trim) const noexcept;
  bool at_terminator(std::size_t at) const noexcept;
  std::size_t scan_number(std::size_t at, bool& ok) const noexcept;  // end of the number at `at`
  void advance_to(std::size_t pos) noexcept;                         // moves pos_, counting lines

  std::string_view src_;
  std::size_t pos_ = 0;
  int32_t line_ = 1;
  std::size_t line_start_ = 0;  // offset of the first byte of line_
  std::size_t delim_pos_ = 0;   // where the pending "{{" starts
  State state_ = State::Text;
  int paren_depth_ = 0;
  bool trim_next_text_ = false;
  bool pending_error_ = false;
  std::string err_;
};

}  // namespace tmpl
