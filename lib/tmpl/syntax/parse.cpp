/*
 * Builds syntax trees from the lexer's tokens by recursive descent. Bodies of {{define}} and
 * {{block}} become trees of their own through add(); the rest forms the tree named after the file,
 * added last. Lists nest through item_list(), text_or_action(), action() and control(),
 * expressions through pipeline(), command(), operand() and term(). They share the token backlog,
 * the variable scope and the nesting counter, so a method that opens a scope restores the old one
 * before it returns. The first error throws ParseFailure, which parse_file() turns into its
 * result.
 */
#include "lib/tmpl/syntax/parse.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/tmpl/format/quote.h"
#include "lib/tmpl/syntax/lex.h"
#include "lib/tmpl/syntax/literal.h"
#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

// Thrown inside the parser only; parse_file turns it into an Error.
struct ParseFailure {
  std::string message;
};

// What textOrAction found: a node, or the {{end}} / {{else}} that closes a list.
struct Item {
  // node is set for Node, pos for End and Else; control() gives the list it builds for "else if"
  // the position of the Else.
  enum Kind { Node, End, Else } kind = Node;
  NodePtr node;
  Pos pos;
};

Pos pos_of(const Token& t) { return Pos{t.line, t.col}; }

// Relies on the order of Tok: the keywords are its tail, from Block on, so a value added after
// them would count as one. Dot joins them to be shown as <.>.
bool is_keyword(Tok t) { return t >= Tok::Block || t == Tok::Dot; }

// How a token is named in "unexpected ..." messages.
std::string describe(const Token& t) {
  if (t.type == Tok::Eof) return "EOF";
  if (t.type == Tok::Error) return std::string(t.text);
  if (is_keyword(t.type)) return "<" + std::string(t.text) + ">";
  // Shows at most ten characters: cut stays at the end unless an eleventh turns up, and then marks
  // its start. Stepping by rune keeps the cut out of the middle of a multi-byte character.
  std::size_t runes = 0, cut = t.text.size();
  for (std::size_t i = 0; i < t.text.size();) {
    std::size_t len;
    decode_rune(t.text, i, len);
    if (++runes > 10) {
      cut = i;
      break;
    }
    i += len;
  }
  if (cut < t.text.size()) return quoted(t.text.substr(0, cut)) + "...";
  return quoted(t.text);
}

class Parser {
 public:
  // Both views are kept without copying, so the strings must outlive the Parser.
  Parser(std::string_view file, std::string_view text) : lex_(text), file_(file) {}

  std::vector<std::unique_ptr<Tree>> run() {
    vars_ = {"$"};
    auto root = std::make_unique<ListNode>(Pos{1, 0});
    for (;;) {
      Token t = peek();
      if (t.type == Tok::Eof) break;
      if (t.type == Tok::LeftDelim) {
        Token delim = next();
        Token word = next_non_space();
        // Definitions are recognised here, at top level. Deeper down, `define` reaches pipeline()
        // and fails as unexpected.
        if (word.type == Tok::Define) {
          parse_definition();
          continue;
        }
        // The backlog is a stack, so the later token goes back first. White space between the two
        // is lost, which action() would skip anyway.
        backup(word);
        backup(delim);
      }
      Item item = text_or_action();
      if (item.kind == Item::End) fail("unexpected {{end}}");
      if (item.kind == Item::Else) fail("unexpected {{else}}");
      root->nodes.push_back(std::move(item.node));
    }
    // Added after the definitions, so by the rule in add() a file with no content of its own does
    // not displace a non-empty definition of the same name.
    add(make_tree(std::string(file_), std::move(root)));
    // Replaced trees stay as nulls until now because index_ holds positions, which an earlier
    // removal would shift.
    std::erase(trees_, nullptr);
    return std::move(trees_);
  }

 private:
  [[noreturn, gnu::noinline, gnu::cold]] void fail(std::string_view msg) {
    // The line is that of the token last read, be it by next() or by a peek.
    throw ParseFailure{"template: " + std::string(file_) + ":" + std::to_string(last_.line) + ": " + std::string(msg)};
  }

  [[noreturn, gnu::noinline, gnu::cold]] void unexpected(const Token& t, std::string_view context) {
    // A lexer error arrives as a token that no rule accepts, so its own message takes the place of
    // the context.
    if (t.type == Tok::Error) fail(std::string(t.text));
    fail("unexpected " + describe(t) + " in " + std::string(context));
  }

  // Tokens put back come out first, last in, first out. last_ is set on repeated reads as well,
  // since fail() takes its line from it.
  [[gnu::noinline]] Token next() {
    if (!backlog_.empty()) {
      last_ = backlog_.back();
      backlog_.pop_back();
    } else {
      last_ = lex_.next();
    }
    return last_;
  }
  void backup(const Token& t) { backlog_.push_back(t); }
  [[gnu::noinline]] Token peek() {
    Token t = next();
    backup(t);
    return t;
  }
  [[gnu::noinline]] Token next_non_space() {
    Token t;
    do t = next();
    while (t.type == Tok::Space);
    return t;
  }
  // Drops the spaces for good; just the token after them goes back. Where a space separates
  // operands, plain next() or peek() must be used.
  [[gnu::noinline]] Token peek_non_space() {
    Token t = next_non_space();
    backup(t);
    return t;
  }
  [[gnu::noinline]] Token expect(Tok type, std::string_view context) {
    Token t = next_non_space();
    if (t.type != type) unexpected(t, context);
    return t;
  }

  // Control structures, blocks and parentheses count against one limit, which bounds the
  // recursion. A throw skips leave(), but the parser is then abandoned along with its count.
  void enter() {
    if (++depth_ > kMaxParseDepth) fail("template nesting too deep");
  }
  void leave() { --depth_; }

  [[gnu::noinline]] std::unique_ptr<Tree> make_tree(std::string name, std::unique_ptr<ListNode> root) {
    auto t = std::make_unique<Tree>();
    t->name = std::move(name);
    t->parse_name = std::string(file_);
    t->root = std::move(root);
    return t;
  }

  // The rule for a name defined more than once in one file.
  [[gnu::noinline]] void add(std::unique_ptr<Tree> t) {
    // An empty tree gives way to a non-empty one, whichever comes first; two non-empty ones clash.
    // The index leads to the live tree of a name, so the entry looked up here is not null.
    if (auto it = index_.find(t->name); it != index_.end()) {
      std::unique_ptr<Tree>& earlier = trees_[it->second];
      if (!earlier->is_empty()) {
        if (!t->is_empty()) fail("multiple definition of template " + quoted(t->name));
        return;
      }
      earlier.reset();  // the place is dropped when the file is done
    }
    // The replacement goes to the end instead of taking over the old place, so the index must move
    // with it.
    index_[t->name] = trees_.size();
    trees_.push_back(std::move(t));
  }

  void parse_definition() {
    constexpr std::string_view kContext = "define clause";
    Token t = next_non_space();
    if (t.type != Tok::String && t.type != Tok::RawString) unexpected(t, kContext);
    std::string name = unquote_or_fail(t);
    expect(Tok::RightDelim, kContext);
    // Hides variables declared at top level before the definition and brings them back after it.
    // range_depth_ needs no such care: run() calls this outside loops, where it is 0.
    auto saved_vars = std::exchange(vars_, {"$"});
    auto [list, end] = item_list();
    if (end.kind != Item::End) fail("unexpected {{else}} in " + std::string(kContext));
    vars_ = std::move(saved_vars);
    add(make_tree(std::move(name), std::move(list)));
  }

  std::pair<std::unique_ptr<ListNode>, Item> item_list() {
    // An empty list takes the position of the "{{" that closes it.
    auto list = std::make_unique<ListNode>(pos_of(peek_non_space()));
    while (peek_non_space().type != Tok::Eof) {
      Item item = text_or_action();
      // The closing item goes to the caller, which decides whether an {{else}} is allowed there.
      if (item.kind != Item::Node) return {std::move(list), std::move(item)};
      list->nodes.push_back(std::move(item.node));
    }
    fail("unexpected EOF");
  }

  Item text_or_action() {
    Token t = next_non_space();
    switch (t.type) {
      case Tok::Text: return node_item(std::make_unique<TextNode>(pos_of(t), std::string(t.text)));
      case Tok::LeftDelim: return action();
      default: unexpected(t, "input");
    }
  }

  [[gnu::noinline]] static Item node_item(NodePtr n) {
    Item item;
    item.node = std::move(n);
    return item;
  }

  Item action() {
    Token t = next_non_space();
    switch (t.type) {
      case Tok::Block: return node_item(block_control());
      case Tok::If: return node_item(control(NodeType::If, true, "if"));
      case Tok::Range: return node_item(control(NodeType::Range, false, "range"));
      case Tok::With: return node_item(control(NodeType::With, false, "with"));
      default: return other_action(t);
    }
  }

  // An action that holds no list of its own.
  [[gnu::noinline]] Item other_action(const Token& t) {
    switch (t.type) {
      case Tok::Break:
      case Tok::Continue: return node_item(loop_control(t));
      case Tok::Else: {
        Item item;
        item.kind = Item::Else;
        item.pos = pos_of(t);
        // "{{else if": leave the if for the enclosing if to read.
        if (peek_non_space().type != Tok::If) expect(Tok::RightDelim, "else");
        return item;
      }
      case Tok::End: {
        expect(Tok::RightDelim, "end");
        Item item;
        item.kind = Item::End;
        item.pos = pos_of(t);
        return item;
      }
      case Tok::Template: return node_item(template_control());
      default: break;
    }
    // The token belongs to a pipeline, which may also be a declaration such as {{$x := 1}}.
    // Keywords without a case above fail there.
    backup(t);
    auto a = std::make_unique<ActionNode>(pos_of(peek()));
    a->pipe = pipeline("command", Tok::RightDelim);
    return node_item(std::move(a));
  }

  [[gnu::noinline]] NodePtr loop_control(const Token& word) {
    const char* what = word.type == Tok::Break ? "{{break}}" : "{{continue}}";
    Token t = next_non_space();
    if (t.type != Tok::RightDelim) unexpected(t, what);
    // Counts the ranges within the current tree, as a block body starts again from 0.
    if (range_depth_ == 0) fail(std::string(what) + " outside {{range}}");
    if (word.type == Tok::Break) return std::make_unique<BreakNode>(pos_of(word));
    return std::make_unique<ContinueNode>(pos_of(word));
  }

  std::unique_ptr<BranchNode> control(NodeType type, bool allow_else_if, std::string_view context) {
    enter();
    // Taken before the pipeline declares its variables, so these are known in both lists and fall
    // away at the resize() below.
    std::size_t saved = vars_.size();
    auto pipe = pipeline(context, Tok::RightDelim);
    auto node = std::make_unique<BranchNode>(type, pipe->pos);
    node->pipe = std::move(pipe);
    if (type == NodeType::Range) ++range_depth_;
    auto [list, end] = item_list();
    // Lowered before the else list is read: that list is outside the loop, so a {{break}} in it
    // needs another range further out.
    if (type == NodeType::Range) --range_depth_;
    node->list = std::move(list);
    if (end.kind == Item::Else) {
      // other_action() has left the `if` of "{{else if" unread. For range and with this test
      // fails, and item_list() then stops at that `if` as unexpected input.
      if (allow_else_if && peek().type == Tok::If) {
        next();
        // "{{else if x}}...{{end}}" is "{{else}}{{if x}}...{{end}}{{end}}"
        // with one {{end}} closing both.
        node->else_list = std::make_unique<ListNode>(end.pos);
        // The nested call reads the shared {{end}}, so none is looked for here. Each link of an
        // else-if chain goes one level deeper and counts in depth_.
        node->else_list->nodes.push_back(control(NodeType::If, true, "if"));
      } else {
        auto [else_list, end2] = item_list();
        if (end2.kind != Item::End) fail("expected end; found {{else}}");
        node->else_list = std::move(else_list);
      }
    }
    vars_.resize(saved);
    leave();
    return node;
  }

  [[gnu::noinline]] std::string template_name(const Token& t, std::string_view context) {
    if (t.type != Tok::String && t.type != Tok::RawString) unexpected(t, context);
    return unquote_or_fail(t);
  }

  [[gnu::noinline]] NodePtr template_control() {
    constexpr std::string_view kContext = "template clause";
    Token t = next_non_space();
    auto node = std::make_unique<TemplateNode>(pos_of(t));
    node->name = template_name(t, kContext);
    Token after = next_non_space();
    // The pipeline is optional here, whereas {{block "x"}} without one fails in check_pipeline()
    // with a missing value.
    if (after.type != Tok::RightDelim) {
      backup(after);
      node->pipe = pipeline(kContext, Tok::RightDelim);
    }
    return node;
  }

  [[gnu::noinline]] NodePtr block_control() {
    constexpr std::string_view kContext = "block clause";
    Token t = next_non_space();
    auto node = std::make_unique<TemplateNode>(pos_of(t));
    node->name = template_name(t, kContext);
    // Read before the scope is swapped, so the argument may use the variables around the block,
    // while the body starts with just "$".
    node->pipe = pipeline(kContext, Tok::RightDelim);
    enter();
    auto saved_vars = std::exchange(vars_, {});
    vars_.emplace_back("$");
    // The body becomes a separate tree, so a {{range}} around the block does not permit {{break}}
    // inside it.
    int saved_range = std::exchange(range_depth_, 0);
    auto [list, end] = item_list();
    if (end.kind != Item::End) fail("unexpected {{else}} in block clause");
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    leave();
    // The body is stored under the block's name, and a TemplateNode with that name stands in its
    // place, as if written {{template}}.
    add(make_tree(node->name, std::move(list)));
    return node;
  }

  std::unique_ptr<PipeNode> pipeline(std::string_view context, Tok end) {
    auto pipe = declarations(context);
    for (;;) {
      Token t = next_non_space();
      // command() swallows a '|' but puts a closing token back, so the right closer ends the loop
      // here and a wrong one is unexpected below.
      if (t.type == end) {
        check_pipeline(*pipe, context);
        return pipe;
      }
      if (!starts_command(t.type)) unexpected(t, context);
      backup(t);
      pipe->cmds.push_back(command());
    }
  }

  static bool starts_command(Tok t) noexcept {
    switch (t) {
      case Tok::Bool:
      case Tok::Char:
      case Tok::Dot:
      case Tok::Field:
      case Tok::Identifier:
      case Tok::Number:
      case Tok::Nil:
      case Tok::RawString:
      case Tok::String:
      case Tok::Variable:
      case Tok::LeftParen: return true;
      default: return false;
    }
  }

  // A new pipeline with the variables it declares: "$x :=", "$x =", "$i, $e :=" (range only).
  [[gnu::noinline]] std::unique_ptr<PipeNode> declarations(std::string_view context) {
    auto pipe = std::make_unique<PipeNode>(pos_of(peek_non_space()));
    while (peek_non_space().type == Tok::Variable) {
      Token v = next_non_space();
      // Read with next() so that a space is noticed: if this is no declaration, it must go back
      // too.
      Token after = next();
      Token nxt = after.type == Tok::Space ? next_non_space() : after;
      if (nxt.type == Tok::Assign || nxt.type == Tok::Declare) {
        pipe->is_assign = nxt.type == Tok::Assign;
        pipe->decls.push_back(variable(v));
        // The name is known from here on, so already in the value that follows.
        vars_.emplace_back(v.text);
        break;
      }
      if (nxt.type == Tok::Comma) {
        pipe->decls.push_back(variable(v));
        vars_.emplace_back(v.text);
        // context is more than message text: the string "range" passed by action() is what permits
        // a second variable. For "$i, $e := .x" the comma records $i and loops; the second pass
        // meets ":=", records $e and stops.
        if (context == "range" && pipe->decls.size() < 2) {
          Tok p = peek_non_space().type;
          if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) continue;
          fail("range can only initialize variables");
        }
        fail("too many declarations in " + std::string(context));
      }
      // Not a declaration, so the tokens go back in reverse order. The space is kept because "$x
      // .y" is two operands and "$x.y" one.
      backup(nxt);
      if (after.type == Tok::Space) backup(after);
      backup(v);
      break;
    }
    return pipe;
  }

  [[gnu::noinline]] void check_pipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) fail("missing value for " + std::string(context));
    // Later stages must not begin with a constant or dot: "1 | 2" fails at stage 2, though 1 may
    // stand first. args[0] exists because command() refuses an empty command.
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String: fail("non executable command in pipeline stage " + std::to_string(i + 1));
        default: break;
      }
    }
  }

  std::unique_ptr<CommandNode> command() {
    auto cmd = std::make_unique<CommandNode>(pos_of(peek_non_space()));
    for (;;) {
      // In "f .x | g" each Space sends the loop round again; the last time '|' yields no operand
      // and ends the command. Operands that touch, as in "a""b", fail because no Space parts them.
      peek_non_space();
      if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
      Token t = next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        // Left for pipeline(), which knows which closer it is waiting for.
        backup(t);
      } else if (t.type != Tok::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) fail("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    // peek() does not skip white space, so a field joins the term when it touches it.
    if (!node || peek().type != Tok::Field) return node;
    return field_chain(std::move(node));
  }

  // The term `node` followed by fields: .x.y.z.
  [[gnu::noinline]] NodePtr field_chain(NodePtr node) {
    Token first = peek();
    std::vector<std::string> fields;
    while (peek().type == Tok::Field) fields.emplace_back(next().text.substr(1));
    Pos p = pos_of(first);
    // Fields merge into a field or variable: ".x.y.z" becomes one FieldNode with three names,
    // "$v.x" a VariableNode holding $v and x. A parenthesized pipeline or function name is wrapped
    // in a ChainNode, and constants and dot take no fields.
    switch (node->type) {
      case NodeType::Field: {
        auto f = std::make_unique<FieldNode>(p);
        f->ident = std::move(node->as<FieldNode>().ident);
        f->ident.insert(f->ident.end(), fields.begin(), fields.end());
        // cache has one slot per name, so it must be resized whenever ident grows.
        f->cache.resize(f->ident.size());
        return f;
      }
      case NodeType::Variable: {
        auto v = std::make_unique<VariableNode>(p);
        v->ident = std::move(node->as<VariableNode>().ident);
        v->ident.insert(v->ident.end(), fields.begin(), fields.end());
        v->cache.resize(v->ident.size());
        return v;
      }
      case NodeType::Bool:
      case NodeType::String:
      case NodeType::Number:
      case NodeType::Nil:
      case NodeType::Dot: fail("unexpected . after term " + quoted(to_string(*node)));
      default: {
        auto c = std::make_unique<ChainNode>(p);
        c->node = std::move(node);
        c->field = std::move(fields);
        c->cache.resize(c->field.size());
        return c;
      }
    }
  }

  std::unique_ptr<VariableNode> variable(const Token& t) {
    auto v = std::make_unique<VariableNode>(pos_of(t));
    // The first name keeps its '$', unlike fields, which lose their dot; vars_ stores names with
    // the '$' as well.
    v->ident.emplace_back(t.text);
    v->cache.resize(1);
    return v;
  }

  std::string unquote_or_fail(const Token& t) {
    std::string s;
    if (!unquote_string(t.text, s)) fail("invalid syntax");
    return s;
  }

  // The functions a nesting passes through (text_or_action, action, control,
  // item_list; pipeline, command, operand, term) keep their frames small:
  // everything else they do is in functions of its own that are not inlined
  // into them, so that the deepest nesting allowed fits in a thread's stack
  // even with instrumented builds' larger frames.
  NodePtr term() {
    Token t = next_non_space();
    if (t.type != Tok::LeftParen) return simple_term(t);
    enter();
    NodePtr p = pipeline("parenthesized pipeline", Tok::RightParen);
    leave();
    return p;
  }

  [[gnu::noinline]] NodePtr simple_term(const Token& t) {
    switch (t.type) {
      case Tok::Identifier: {
        // Function names are resolved while parsing, so an unknown one fails even in a branch that
        // would not run.
        const Builtin* b = builtin_by_name(t.text);
        if (!b) fail("function " + quoted(t.text) + " not defined");
        auto id = std::make_unique<IdentifierNode>(pos_of(t), std::string(t.text));
        id->builtin = b;
        return id;
      }
      case Tok::Dot: return std::make_unique<DotNode>(pos_of(t));
      case Tok::Nil: return std::make_unique<NilNode>(pos_of(t));
      case Tok::Variable: {
        bool known = false;
        // Presence is enough: the node stores the name, not which declaration it refers to.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (*it == t.text) {
            known = true;
            break;
          }
        }
        if (!known) fail("undefined variable " + quoted(t.text));
        return variable(t);
      }
      case Tok::Field: {
        auto f = std::make_unique<FieldNode>(pos_of(t));
        f->ident.emplace_back(t.text.substr(1));
        f->cache.resize(1);
        return f;
      }
      case Tok::Bool: return std::make_unique<BoolNode>(pos_of(t), t.text == "true");
      case Tok::Char:
      case Tok::Number: {
        auto n = std::make_unique<NumberNode>(pos_of(t));
        n->text = std::string(t.text);
        std::string err = parse_number(*n);
        if (!err.empty()) fail(err);
        return n;
      }
      case Tok::String:
      case Tok::RawString: return std::make_unique<StringNode>(pos_of(t), std::string(t.text), unquote_or_fail(t));
      // Null tells command() that no operand starts here, and the token goes back for it to judge.
      default: backup(t); return nullptr;
    }
  }

  Lexer lex_;
  std::string_view file_;
  std::vector<Token> backlog_;
  Token last_;
  // Names in scope, oldest first, so cutting back to a saved size ends a scope.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  std::vector<std::unique_ptr<Tree>> trees_;            // completed; null where a later one replaced it
  std::unordered_map<std::string, std::size_t> index_;  // name -> its place in trees_
};

}  // namespace

// On success the trees come in order of completion, so a block stands before the tree that
// contains it. On failure the trees finished so far are discarded with the parser.
std::expected<std::vector<std::unique_ptr<Tree>>, Error> parse_file(std::string_view name, std::string_view text) {
  try {
    Parser p(name, text);
    return p.run();
  } catch (const ParseFailure& f) {
    return std::unexpected(Error{ErrorKind::Parse, f.message});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{ErrorKind::Parse, "template: " + std::string(name) + ": out of memory"});
  }
}

}  // namespace tmpl
