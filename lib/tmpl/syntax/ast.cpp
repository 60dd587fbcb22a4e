/*
 * Implements what parse trees need besides parsing: printing a node back as template source, deep
 * copying, the per-node field cache, and the rules for numeric literals and empty bodies. Printing
 * is a recursive switch on the node type, while copying goes through the virtual clone. Typed
 * variants such as clone_pipe spare parents a downcast. Copies share no child nodes with their
 * source and start with empty field caches, so they can be edited independently.
 */
#include "lib/tmpl/syntax/ast.h"

#include <cstring>

#include "lib/tmpl/unicode/utf8.h"

namespace tmpl {

namespace {

// Copies a child while keeping its static type. The downcast holds only if T's clone really
// creates a T; a null pointer stays null.
template <class T>
std::unique_ptr<T> clone_of(const std::unique_ptr<T>& p) {
  if (!p) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(p->clone().release()));
}

void write(std::string& out, const Node& n);

// Writes declarations first, then the commands, as in "$i, $x := .A | f 1". The caller adds the
// braces or parentheses.
void write_pipe(std::string& out, const PipeNode& p) {
  for (std::size_t i = 0; i < p.decls.size(); ++i) {
    if (i) out += ", ";
    write(out, *p.decls[i]);
  }
  if (!p.decls.empty()) out += p.is_assign ? " = " : " := ";
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i) out += " | ";
    write(out, *p.cmds[i]);
  }
}

// Fields need the leading dot (".A.B"); a variable does not, because its first name carries the
// '$' ("$x.A").
void write_names(std::string& out, const std::vector<std::string>& names, bool lead_dot) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (lead_dot || i) out += '.';
    out += names[i];
  }
}

void write(std::string& out, const Node& n) {
  switch (n.type) {
    case NodeType::List:
      for (const auto& c : n.as<ListNode>().nodes) write(out, *c);
      break;
    case NodeType::Text: out += n.as<TextNode>().text; break;
    case NodeType::Comment: out += "{{" + n.as<CommentNode>().text + "}}"; break;
    case NodeType::Action:
      out += "{{";
      write_pipe(out, *n.as<ActionNode>().pipe);
      out += "}}";
      break;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      const auto& b = n.as<BranchNode>();
      out += n.type == NodeType::If ? "{{if " : n.type == NodeType::Range ? "{{range " : "{{with ";
      write_pipe(out, *b.pipe);
      out += "}}";
      if (b.list) write(out, *b.list);
      // An else-if is stored as an else list holding an If node, so it prints in the long form
      // "{{else}}{{if .Y}}...{{end}}{{end}}".
      if (b.else_list) {
        out += "{{else}}";
        write(out, *b.else_list);
      }
      out += "{{end}}";
      break;
    }
    case NodeType::Template: {
      const auto& t = n.as<TemplateNode>();
      out += "{{template \"" + t.name + "\"";
      if (t.pipe) {
        out += ' ';
        write_pipe(out, *t.pipe);
      }
      out += "}}";
      break;
    }
    case NodeType::Break: out += "{{break}}"; break;
    case NodeType::Continue: out += "{{continue}}"; break;
    case NodeType::Pipe: write_pipe(out, n.as<PipeNode>()); break;
    case NodeType::Command: {
      const auto& c = n.as<CommandNode>();
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (i) out += ' ';
        // Without parentheses a nested pipeline's words would read as further arguments of this
        // command: "f (g 1)" is not "f g 1".
        if (c.args[i]->type == NodeType::Pipe) {
          out += '(';
          write(out, *c.args[i]);
          out += ')';
        } else {
          write(out, *c.args[i]);
        }
      }
      break;
    }
    case NodeType::Field: write_names(out, n.as<FieldNode>().ident, true); break;
    case NodeType::Chain: {
      const auto& c = n.as<ChainNode>();
      if (c.node->type == NodeType::Pipe) {
        out += '(';
        write(out, *c.node);
        out += ')';
      } else {
        write(out, *c.node);
      }
      write_names(out, c.field, true);
      break;
    }
    case NodeType::Variable: write_names(out, n.as<VariableNode>().ident, false); break;
    case NodeType::Dot: out += '.'; break;
    case NodeType::Nil: out += "nil"; break;
    case NodeType::Bool: out += n.as<BoolNode>().value ? "true" : "false"; break;
    case NodeType::Number: out += n.as<NumberNode>().text; break;
    case NodeType::String: out += n.as<StringNode>().quoted; break;
    case NodeType::Identifier: out += n.as<IdentifierNode>().ident; break;
  }
}

// True if the list holds nothing but white space and comments, nested lists included. An action
// counts as content even if it would print nothing, such as a lone variable declaration.
bool list_is_empty(const ListNode& list) {
  for (const auto& n : list.nodes) {
    switch (n->type) {
      case NodeType::Text:
        if (!is_all_space(n->as<TextNode>().text)) return false;
        break;
      case NodeType::Comment: break;
      case NodeType::List:
        if (!list_is_empty(n->as<ListNode>())) return false;
        break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::string to_string(const Node& n) {
  std::string out;
  write(out, n);
  return out;
}

FieldCache::~FieldCache() { delete slot_.load(std::memory_order_relaxed); }

// The argument's slot is not taken over, and self-assignment clears the cache too. The old slot is
// deleted at once, so no other thread may be in lookup on this object.
FieldCache& FieldCache::operator=(const FieldCache&) noexcept {
  delete slot_.exchange(nullptr, std::memory_order_acq_rel);
  return *this;
}

int FieldCache::lookup(const RecordType* type) const noexcept {
  // Acquire pairs with the release in store, so a reader that sees the pointer also sees the
  // filled Slot.
  const Slot* s = slot_.load(std::memory_order_acquire);
  return s && s->type == type ? s->index : -1;
}

// The first stored slot stays until assignment or destruction, which lets lookup read it without a
// lock. Storing is optional: if allocation fails, nothing is cached and the function can remain
// noexcept.
void FieldCache::store(const RecordType* type, int index) const noexcept {
  if (slot_.load(std::memory_order_relaxed)) return;
  const Slot* fresh = new (std::nothrow) Slot{type, index};
  if (!fresh) return;
  const Slot* expected = nullptr;
  // If another thread published a slot in the meantime, the exchange fails and this unpublished
  // one is freed.
  if (!slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

NodePtr ListNode::clone() const { return clone_list(); }

std::unique_ptr<ListNode> ListNode::clone_list() const {
  auto n = std::make_unique<ListNode>(pos);
  n->nodes.reserve(nodes.size());
  for (const auto& c : nodes) n->nodes.push_back(c->clone());
  return n;
}

// Nodes that own no children through unique_ptr can use their copy constructor; those that do are
// rebuilt member by member below.
NodePtr TextNode::clone() const { return std::make_unique<TextNode>(*this); }
NodePtr CommentNode::clone() const { return std::make_unique<CommentNode>(*this); }
NodePtr VariableNode::clone() const { return std::make_unique<VariableNode>(*this); }
NodePtr CommandNode::clone() const { return clone_command(); }

std::unique_ptr<CommandNode> CommandNode::clone_command() const {
  auto n = std::make_unique<CommandNode>(pos);
  n->args.reserve(args.size());
  for (const auto& a : args) n->args.push_back(a->clone());
  return n;
}

NodePtr PipeNode::clone() const { return clone_pipe(); }

std::unique_ptr<PipeNode> PipeNode::clone_pipe() const {
  auto n = std::make_unique<PipeNode>(pos);
  n->is_assign = is_assign;
  for (const auto& d : decls) n->decls.push_back(clone_of(d));
  for (const auto& c : cmds) n->cmds.push_back(c->clone_command());
  return n;
}

NodePtr ActionNode::clone() const {
  auto n = std::make_unique<ActionNode>(pos);
  n->pipe = pipe ? pipe->clone_pipe() : nullptr;
  return n;
}

NodePtr BranchNode::clone() const {
  // Passing type on is what keeps an If, Range or With the same kind, as all three share this
  // class.
  auto n = std::make_unique<BranchNode>(type, pos);
  n->pipe = pipe ? pipe->clone_pipe() : nullptr;
  n->list = list ? list->clone_list() : nullptr;
  n->else_list = else_list ? else_list->clone_list() : nullptr;
  return n;
}

NodePtr TemplateNode::clone() const {
  auto n = std::make_unique<TemplateNode>(pos);
  n->name = name;
  n->pipe = pipe ? pipe->clone_pipe() : nullptr;
  return n;
}

NodePtr BreakNode::clone() const { return std::make_unique<BreakNode>(pos); }
NodePtr ContinueNode::clone() const { return std::make_unique<ContinueNode>(pos); }
NodePtr FieldNode::clone() const { return std::make_unique<FieldNode>(*this); }

NodePtr ChainNode::clone() const {
  auto n = std::make_unique<ChainNode>(pos);
  // node must not be null here, unlike the optional pipes and lists of other nodes.
  n->node = node->clone();
  n->field = field;
  // Copying the vector keeps one cache per field, but each copied cache is empty.
  n->cache = cache;
  return n;
}

NodePtr DotNode::clone() const { return std::make_unique<DotNode>(pos); }
NodePtr NilNode::clone() const { return std::make_unique<NilNode>(pos); }
NodePtr BoolNode::clone() const { return std::make_unique<BoolNode>(*this); }
NodePtr NumberNode::clone() const { return std::make_unique<NumberNode>(*this); }
NodePtr StringNode::clone() const { return std::make_unique<StringNode>(*this); }
NodePtr IdentifierNode::clone() const { return std::make_unique<IdentifierNode>(*this); }

namespace {

// A spelling with a fraction or exponent is a float even when its value is
// whole (1e3); hexadecimal digits and character constants don't count.
bool spelled_as_float(std::string_view t) noexcept {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  // A character constant such as '.' or 'e' would otherwise match the search below.
  if (t.empty() || t[0] == '\'') return false;
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  // In hexadecimal, e is a digit, so only p marks a float: 0x1e3 is an integer while 1e3 is not.
  return t.find_first_of(hex ? "pP" : ".eEpP") != std::string_view::npos;
}

}  // namespace

Value NumberNode::value() const noexcept {
  // A literal may carry both flags: 3 has no fraction or exponent and yields an integer, 1e3
  // yields the float 1000.
  if (is_float && (!is_int || spelled_as_float(text))) return Value::floating(float_value);
  if (is_int) return Value::integer(int_value);
  return Value::floating(float_value);
}

// 9223372036854775808 is one more than int64 holds but fits uint64, so it overflows; 1e19 does not
// count, because its exponent makes it a float.
bool NumberNode::overflows_int() const noexcept { return !is_int && is_uint && !spelled_as_float(text); }

std::unique_ptr<Tree> Tree::clone() const {
  auto t = std::make_unique<Tree>();
  t->name = name;
  t->parse_name = parse_name;
  t->root = root ? root->clone_list() : nullptr;
  return t;
}

// A tree without a root counts as empty too.
bool Tree::is_empty() const noexcept { return !root || list_is_empty(*root); }

}  // namespace tmpl
