// Parse trees of templates.
//
// The parser builds one Tree per named template. Trees are plain data: the
// contextual escaper deep-copies them (clone) into context-specific variants
// and edits the copies; the executor only reads them. A parsed set is never
// changed after it is built.
//
// Thread-safety: a Tree is read-only once published; the only state that
// changes during execution is the field-resolution cache (FieldCache), which
// is internally synchronised.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/exec/funcs.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// Where a node starts in the file it was parsed from: line from 1, column as
// the number of bytes before it on its line (so the first byte is column 0),
// the way error texts "page.html:3:7" count.
struct Pos {
  int32_t line = 0;
  int32_t col = 0;
};

enum class NodeType : uint8_t {
  List,
  Text,
  Comment,
  Action,
  If,
  Range,
  With,
  Template,
  Break,
  Continue,
  Pipe,
  Command,
  Field,
  Chain,
  Variable,
  Dot,
  Nil,
  Bool,
  Number,
  String,
  Identifier,
};

struct Node {
  Node(NodeType t, Pos p) : type(t), pos(p) {}
  virtual ~Node() = default;
  Node(const Node&) = default;
  Node& operator=(const Node&) = delete;

  virtual std::unique_ptr<Node> clone() const = 0;

  template <class T>
  const T& as() const {
    return static_cast<const T&>(*this);
  }
  template <class T>
  T& as() {
    return static_cast<T&>(*this);
  }

  NodeType type;
  Pos pos;
};
using NodePtr = std::unique_ptr<Node>;

// The template source text of a node, normalised ("{{.A | f 1}}", "{{if .X}}...{{end}}"),
// as error messages quote it.
std::string to_string(const Node& n);

// Remembers which field index a name resolved to on one record type, so that
// executing `.Title` over a list of records compares names once, not per row.
// The first record type seen wins; any other type takes the slow path.
// Copies start empty (a clone resolves afresh).
class FieldCache {
 public:
  FieldCache() = default;
  FieldCache(const FieldCache&) noexcept {}
  FieldCache& operator=(const FieldCache&) noexcept;  // forgets what this cache held
  ~FieldCache();

  // The cached index for `type`, or -1.
  int lookup(const RecordType* type) const noexcept;
  void store(const RecordType* type, int index) const noexcept;

 private:
  struct Slot {
    const RecordType* type;
    int index;
  };
  mutable std::atomic<const Slot*> slot_{nullptr};
};

struct ListNode final : Node {
  explicit ListNode(Pos p) : Node(NodeType::List, p) {}
  NodePtr clone() const override;
  std::unique_ptr<ListNode> clone_list() const;
  std::vector<NodePtr> nodes;
};

// Plain text between actions, after trim markers took their white space.
struct TextNode final : Node {
  TextNode(Pos p, std::string t) : Node(NodeType::Text, p), text(std::move(t)) {}
  NodePtr clone() const override;
  std::string text;
};

// Not produced by the parser (comments are dropped while lexing); kept so a
// tree built by other means may carry one. Execution and escaping skip it.
struct CommentNode final : Node {
  CommentNode(Pos p, std::string t) : Node(NodeType::Comment, p), text(std::move(t)) {}
  NodePtr clone() const override;
  std::string text;  // "/* ... */"
};

// $x, $x.Field.Field, or $ alone. ident[0] is the variable name with its '$'.
struct VariableNode final : Node {
  explicit VariableNode(Pos p) : Node(NodeType::Variable, p) {}
  NodePtr clone() const override;
  std::vector<std::string> ident;
  std::vector<FieldCache> cache;  // one per ident element after the first
};

// One command of a pipeline: a function or value and its arguments.
// args[0] is what is called or evaluated (Identifier, Field, Chain, Variable,
// a literal, a parenthesised Pipe, Dot, Nil).
struct CommandNode final : Node {
  explicit CommandNode(Pos p) : Node(NodeType::Command, p) {}
  NodePtr clone() const override;
  std::unique_ptr<CommandNode> clone_command() const;
  std::vector<NodePtr> args;
};

// A pipeline, possibly with variable declarations ("$x := ..." or, when
// is_assign, "$x = ..."). Also used for a parenthesised pipeline argument.
struct PipeNode final : Node {
  explicit PipeNode(Pos p) : Node(NodeType::Pipe, p) {}
  NodePtr clone() const override;
  std::unique_ptr<PipeNode> clone_pipe() const;
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decls;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

// {{pipeline}}: prints the pipeline's value unless it declares variables.
struct ActionNode final : Node {
  explicit ActionNode(Pos p) : Node(NodeType::Action, p) {}
  NodePtr clone() const override;
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with: type says which. else_list may be null. An
// "{{else if ...}}" is an else_list holding a single IfNode.
struct BranchNode final : Node {
  BranchNode(NodeType t, Pos p) : Node(t, p) {}
  NodePtr clone() const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;
};

struct Tree;

// {{template "name" pipeline}}; pipe may be null (dot becomes nil).
struct TemplateNode final : Node {
  explicit TemplateNode(Pos p) : Node(NodeType::Template, p) {}
  NodePtr clone() const override;
  std::string name;  // resolved by name in the executing program at each call
  std::unique_ptr<PipeNode> pipe;
};

struct BreakNode final : Node {
  explicit BreakNode(Pos p) : Node(NodeType::Break, p) {}
  NodePtr clone() const override;
};

struct ContinueNode final : Node {
  explicit ContinueNode(Pos p) : Node(NodeType::Continue, p) {}
  NodePtr clone() const override;
};

// .A.B.C (ident = {"A","B","C"}). Fields of records or keys of maps.
struct FieldNode final : Node {
  explicit FieldNode(Pos p) : Node(NodeType::Field, p) {}
  NodePtr clone() const override;
  std::vector<std::string> ident;
  std::vector<FieldCache> cache;  // one per ident element
};

// (pipe).A.B or a literal/variable followed by fields: node then field names.
struct ChainNode final : Node {
  explicit ChainNode(Pos p) : Node(NodeType::Chain, p) {}
  NodePtr clone() const override;
  NodePtr node;
  std::vector<std::string> field;
  std::vector<FieldCache> cache;  // one per field
};

struct DotNode final : Node {
  explicit DotNode(Pos p) : Node(NodeType::Dot, p) {}
  NodePtr clone() const override;
};

struct NilNode final : Node {
  explicit NilNode(Pos p) : Node(NodeType::Nil, p) {}
  NodePtr clone() const override;
};

struct BoolNode final : Node {
  BoolNode(Pos p, bool v) : Node(NodeType::Bool, p), value(v) {}
  NodePtr clone() const override;
  bool value;
};

// A numeric literal. A constant may be both an integer and a float (3, 'a',
// 1e3); when printed or passed on, an integer spelling stays an integer.
struct NumberNode final : Node {
  explicit NumberNode(Pos p) : Node(NodeType::Number, p) {}
  NodePtr clone() const override;
  bool is_int = false;
  bool is_uint = false;  // fits uint64 (set alongside is_int for small values)
  bool is_float = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;  // as written
  // What the value is when used where any type is accepted (printing,
  // function arguments): Int or Float. Check overflows_int() first.
  Value value() const noexcept;
  // An integer spelling too large for int64 (it fits only uint64).
  bool overflows_int() const noexcept;
};

struct StringNode final : Node {
  StringNode(Pos p, std::string q, std::string t)
      : Node(NodeType::String, p), quoted(std::move(q)), text(std::move(t)) {}
  NodePtr clone() const override;
  std::string quoted;  // as written, with quotes
  std::string text;    // the value
};

// A function name. Predefined functions carry their entry of the builtins
// table (funcs.h). Commands added
// by the contextual escaper carry `escaper` (and a name of the escaper's
// choosing); the executor calls it with the piped value as the last argument.
struct IdentifierNode final : Node {
  IdentifierNode(Pos p, std::string n) : Node(NodeType::Identifier, p), ident(std::move(n)) {}
  NodePtr clone() const override;
  std::string ident;
  const Builtin* builtin = nullptr;
  EscaperFn escaper = nullptr;
  int escaper_id = -1;  // free for the escaper's own bookkeeping
};

// One named template.
struct Tree {
  std::string name;        // the template's name
  std::string parse_name;  // the file it was parsed from: positions in errors refer to it
  std::unique_ptr<ListNode> root;

  std::unique_ptr<Tree> clone() const;
  // True when the body holds only white space (Unicode) and comments: such a
  // definition does not replace an existing template of the same name.
  bool is_empty() const noexcept;
};

// Templates by name. A parsed set, and also a prepared (escaped) program:
// every template reachable from the entry, call targets named by their keys.
using TreeMap = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

}  // namespace tmpl
