#include "lib/tmpl/escape/escape.h"

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/tmpl/escape/context.h"
#include "lib/tmpl/escape/escapers.h"
#include "lib/tmpl/escape/task.h"
#include "lib/tmpl/escape/transition.h"
#include "lib/tmpl/escape/undo_map.h"

namespace tmpl {

namespace {

// Where a {{break}} or {{continue}} left its loop, per enclosing range.
struct LoopExits {
  LoopExits* outer = nullptr;
  std::vector<std::pair<Context, const Node*>> breaks;
  std::vector<std::pair<Context, const Node*>> continues;
};

// Results of loops whose bodies call no template: those depend only on the
// loop and the context it starts in, so passes that are thrown away anyway
// (a loop body's second run) reuse them instead of walking the body again.
// Without this, each level of nested loops would double the work.
struct LoopCache {
  std::map<std::pair<const Node*, uint32_t>, Context> results;
  std::unordered_map<const Node*, bool> calls_template;
};

uint32_t pack(const Context& c) noexcept {
  return static_cast<uint32_t>(c.state) | static_cast<uint32_t>(c.delim) << 8 |
         static_cast<uint32_t>(c.url_part) << 12 | static_cast<uint32_t>(c.js_ctx) << 16 |
         static_cast<uint32_t>(c.attr) << 20 | static_cast<uint32_t>(c.element) << 24;
}

bool calls_template(const Node* n, LoopCache& cache) {
  if (!n) return false;
  if (auto it = cache.calls_template.find(n); it != cache.calls_template.end()) return it->second;
  bool calls = false;
  switch (n->type) {
    case NodeType::Template: calls = true; break;
    case NodeType::List:
      for (const auto& c : n->as<ListNode>().nodes) calls = calls || calls_template(c.get(), cache);
      break;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      const auto& b = n->as<BranchNode>();
      calls = calls_template(b.list.get(), cache) || calls_template(b.else_list.get(), cache);
      break;
    }
    default: break;
  }
  cache.calls_template[n] = calls;
  return calls;
}

// The escaping of one entry. Its decisions (an output context per derived
// template name, the copied trees, the escapers per action, the new call
// names and texts) live in one state; passes that might be wrong (a template
// body under an assumed output context, the second run of a loop body) write
// into it and roll it back when they turn out wrong.
//
// Every step that can lead into a template call is a Task, so that however
// deep calls nest, the walk's frames are on the heap.
class Walker {
 public:
  explicit Walker(const TreeMap& set) : set_(set) {}

  // Escapes template `name` called (by `node`, null for the entry) in context
  // `c`. Returns the context after it and the name the call must use.
  Task<std::pair<Context, std::string>> escape_tree(Context c, const Node* node, std::string name);

  // Applies every decision to the copied trees and hands them out.
  TreeMap commit();

 private:
  // Whether a pass's decisions stand, given the context the pass ended in.
  using Filter = std::function<bool(const Context&)>;

  Task<Context> walk(Context c, Node& n);
  Task<Context> walk_list(Context c, ListNode* list);
  Context walk_text(Context c, TextNode& n);
  Context walk_action(Context c, ActionNode& n);
  Context walk_break(const Context& c, Node& n);
  Task<Context> walk_branch(Context c, BranchNode& n, std::string_view name);
  Task<Context> walk_range(Context c, BranchNode& n);
  // A loop body's second run, from where the first ended: the context both
  // runs agree on, or the error. With `assumed_view`, see walk_branch.
  Task<Context> walk_again(Context c0, BranchNode& n, bool assumed_view);
  Task<Context> walk_template(Context c, TemplateNode& n);
  Task<Context> compute_out_ctx(Context c, std::shared_ptr<Tree> t);
  Task<std::pair<Context, bool>> escape_body(Context c, std::shared_ptr<Tree> t);
  Task<std::pair<Context, bool>> walk_list_conditionally(Context c, ListNode* list, const Tree* tree,
                                                         const Filter* filter);
  Context join(const Context& a, const Context& b, const Node& node, std::string_view name);
  Context join_exits(Context c, const LoopExits& exits);

  int calls_of(const std::string& dname) const {
    const int* n = calls_.find(dname);
    return n ? *n : 0;
  }

  Context fail(const Node& n, std::string message) const;
  static Context with_prefix(const Context& c, const Node& n, std::string_view prefix, const Tree* tree);

  const TreeMap& set_;
  const Tree* current_ = nullptr;  // the template being walked (names errors)
  // Output context per (derived) template name, assumed or computed.
  UndoMap<std::string, Context, std::map<std::string, Context, std::less<>>> output_;
  // The working copies of the templates, by derived name.
  UndoMap<std::string, std::shared_ptr<Tree>, std::map<std::string, std::shared_ptr<Tree>, std::less<>>> derived_;
  // How often each derived name has been called, to tell whether a pass
  // reached a template again.
  UndoMap<std::string, int, std::map<std::string, int, std::less<>>> calls_;
  UndoMap<ActionNode*, std::vector<Escaper>, std::unordered_map<ActionNode*, std::vector<Escaper>>> action_edits_;
  UndoMap<TemplateNode*, std::string, std::unordered_map<TemplateNode*, std::string>> template_edits_;
  UndoMap<TextNode*, std::string, std::unordered_map<TextNode*, std::string>> text_edits_;
  LoopExits* loop_ = nullptr;
  LoopCache loops_;
  bool discarded_ = false;  // the current pass's decisions will be thrown away
  // Per derived name, where a template was taken to end while its body was
  // escaped (its start, or for one that calls itself the assumption that
  // held), when that differs from where it really ends.
  UndoMap<std::string, Context, std::map<std::string, Context, std::less<>>> assumed_out_;
  // Calls so far of templates that end inside a tag elsewhere than assumed.
  uint64_t tag_calls_ = 0;
  // In a loop's second run: such calls continue where their template was
  // assumed to end (see walk_branch).
  bool assumed_view_ = false;
};

// Inside a tag: between attributes, in a name, or in an attribute's value.
bool in_tag(const Context& c) noexcept {
  switch (c.state) {
    case State::Tag:
    case State::AttrName:
    case State::AfterName:
    case State::BeforeValue: return true;
    default: return c.delim != Delim::None;
  }
}

std::string format_error(const EscapeError& e) {
  std::string s = "html/template:";
  s += e.tmpl;
  if (e.line > 0) {
    s += ':';
    s += std::to_string(e.line);
    if (e.col >= 0) {
      s += ':';
      s += std::to_string(e.col);
    }
  }
  s += ": ";
  s += e.message;
  return s;
}

std::string quoted_name(std::string_view name) {
  std::string s = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

Context Walker::fail(const Node& n, std::string message) const {
  Context c = Context::error(std::move(message));
  auto e = std::make_shared<EscapeError>(*c.err);
  e->tmpl = current_ ? current_->parse_name : std::string();
  e->line = n.pos.line;
  e->col = n.pos.col;
  c.err = std::move(e);
  return c;
}

Context Walker::with_prefix(const Context& c, const Node& n, std::string_view prefix, const Tree* tree) {
  Context r = c;
  auto e = std::make_shared<EscapeError>(*c.err);
  e->message = std::string(prefix) + e->message;
  if (tree) e->tmpl = tree->parse_name;
  e->line = n.pos.line;
  e->col = n.pos.col;
  r.err = std::move(e);
  return r;
}

Task<Context> Walker::walk(Context c, Node& n) {
  switch (n.type) {
    case NodeType::If: co_return co_await walk_branch(std::move(c), n.as<BranchNode>(), "if");
    case NodeType::Range: co_return co_await walk_range(std::move(c), n.as<BranchNode>());
    case NodeType::With: co_return co_await walk_branch(std::move(c), n.as<BranchNode>(), "with");
    case NodeType::Template: co_return co_await walk_template(std::move(c), n.as<TemplateNode>());
    case NodeType::List: co_return co_await walk_list(std::move(c), &n.as<ListNode>());
    default: co_return fail(n, "unexpected node " + to_string(n));
  }
}

Context Walker::walk_break(const Context& c, Node& n) {
  if (!loop_) return fail(n, "{{break}} or {{continue}} outside {{range}}");
  (n.type == NodeType::Break ? loop_->breaks : loop_->continues).emplace_back(c, &n);
  Context dead;
  dead.state = State::Dead;
  return dead;
}

Task<Context> Walker::walk_list(Context c, ListNode* list) {
  if (!list) co_return c;
  for (auto& n : list->nodes) {
    // Text and actions are walked here; only what may nest waits for a task.
    switch (n->type) {
      case NodeType::Text: c = walk_text(std::move(c), n->as<TextNode>()); break;
      case NodeType::Action: c = walk_action(std::move(c), n->as<ActionNode>()); break;
      case NodeType::Break:
      case NodeType::Continue: c = walk_break(c, *n); break;
      case NodeType::Comment: break;
      default: c = co_await walk(std::move(c), *n); break;
    }
    // Nothing after a break or continue runs; nothing after an error matters.
    if (c.state == State::Dead || c.state == State::Error) break;
  }
  co_return c;
}

bool starts_with_doctype(std::string_view s) noexcept {
  constexpr std::string_view kDoctype = "<!DOCTYPE";
  if (s.size() < kDoctype.size()) return false;
  for (std::size_t i = 0; i < kDoctype.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kDoctype[i]) return false;
  }
  return true;
}

bool has_js_line_terminator(std::string_view s) noexcept {
  return s.find_first_of("\n\r") != std::string_view::npos || s.find("\u2028") != std::string_view::npos ||
         s.find("\u2029") != std::string_view::npos;
}

Context Walker::walk_text(Context c, TextNode& n) {
  const std::string_view s = n.text;
  std::string b;
  std::size_t written = 0;
  std::size_t i = 0;
  while (i != s.size()) {
    Step st = context_after_text(c, s.substr(i));
    Context c1 = std::move(st.c);
    const std::size_t i1 = i + st.n;
    if (c1.state == State::Error && c1.err && c1.err->line == 0) {
      // Say where in the template the text went wrong.
      auto e = std::make_shared<EscapeError>(*c1.err);
      e->tmpl = current_ ? current_->parse_name : std::string();
      e->line = n.pos.line;
      e->col = n.pos.col;
      for (std::size_t k = 0; k < i; ++k) {
        if (s[k] == '\n') {
          ++e->line;
          e->col = 0;
        } else {
          ++e->col;
        }
      }
      c1.err = std::move(e);
    }
    if (c.state == State::Text || c.state == State::RCDATA) {
      // A '<' that starts no tag is written as &lt; (a lone '<' before an
      // action might otherwise start one with the action's output).
      std::size_t end = i1;
      if (c1.state != c.state) {
        for (std::size_t j = end; j > i; --j) {
          if (s[j - 1] == '<') {
            end = j - 1;
            break;
          }
        }
      }
      for (std::size_t j = i; j < end; ++j) {
        if (s[j] == '<' && !starts_with_doctype(s.substr(j))) {
          b.append(s.substr(written, j - written));
          b += "&lt;";
          written = j + 1;
        }
      }
    } else if (is_comment(c.state) && c.delim == Delim::None) {
      // Comments are dropped; in script and style one becomes white space
      // (a line break if it held one, as for JS's grammar).
      if (c.state == State::JSBlockCmt) {
        b += has_js_line_terminator(s.substr(written, i1 - written)) ? '\n' : ' ';
      } else if (c.state == State::CSSBlockCmt) {
        b += ' ';
      }
      written = i1;
    }
    if (c.state != c1.state && is_comment(c1.state) && c1.delim == Delim::None) {
      // Keep what precedes the comment's opener.
      std::size_t cs = i1 - (c1.state == State::HTMLCmt ? 4 : 2);
      b.append(s.substr(written, cs - written));
      written = i1;
    }
    if (i == i1 && c.state == c1.state) {
      return fail(n, "internal error: no progress escaping text in " + to_string(c));
    }
    c = std::move(c1);
    i = i1;
  }
  if (written != 0 && c.state != State::Error) {
    if (!is_comment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
    text_edits_.set(&n, std::move(b));
  }
  return c;
}

Context Walker::walk_action(Context c, ActionNode& n) {
  // {{$x := ...}} and {{$x = ...}} print nothing.
  if (!n.pipe || !n.pipe->decls.empty()) return c;
  c = nudge(c);
  const auto& cmds = n.pipe->cmds;
  for (std::size_t pos = 0; pos < cmds.size(); ++pos) {
    const auto& args = cmds[pos]->args;
    if (args.empty() || args[0]->type != NodeType::Identifier) continue;
    const auto& id = args[0]->as<IdentifierNode>();
    if (id.builtin != Builtin::kHtml && id.builtin != Builtin::kUrlquery) continue;
    // Only as the last command can they be merged with the contextual
    // escaping; html cannot protect an unquoted attribute.
    if (pos + 1 < cmds.size() ||
        (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && id.builtin == Builtin::kHtml)) {
      return fail(n, "predefined escaper " + quoted_name(id.ident) + " disallowed in template");
    }
  }
  std::vector<Escaper> s;
  s.reserve(3);
  switch (c.state) {
    case State::Error: return c;
    case State::URL:
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL:
      switch (c.url_part) {
        case UrlPart::None: s.push_back(Escaper::UrlFilter); [[fallthrough]];
        case UrlPart::PreQuery:
          s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Escaper::Css : Escaper::UrlNormalizer);
          break;
        case UrlPart::QueryOrFrag: s.push_back(Escaper::UrlEscaper); break;
        case UrlPart::Unknown: return fail(n, to_string(n) + " appears in an ambiguous context within a URL");
      }
      break;
    case State::JS:
      s.push_back(Escaper::JsVal);
      // A '/' after a value divides.
      c.js_ctx = JsCtx::DivOp;
      break;
    case State::JSDqStr:
    case State::JSSqStr: s.push_back(Escaper::JsStr); break;
    case State::JSBqStr: return fail(n, to_string(n) + " appears in a JS template literal");
    case State::JSRegexp: s.push_back(Escaper::JsRegexp); break;
    case State::CSS: s.push_back(Escaper::CssValue); break;
    case State::Text: s.push_back(Escaper::Html); break;
    case State::RCDATA: s.push_back(Escaper::Rcdata); break;
    case State::Attr:
      // The delimiter decides, below.
      break;
    case State::AttrName:
    case State::Tag:
      c.state = State::AttrName;
      s.push_back(Escaper::HtmlNameFilter);
      break;
    case State::Srcset: s.push_back(Escaper::Srcset); break;
    default:
      if (!is_comment(c.state)) {
        return fail(n, to_string(n) + " appears in an unexpected context " + to_string(c));
      }
      s.push_back(Escaper::Comment);
      break;
  }
  switch (c.delim) {
    case Delim::None: break;
    case Delim::SpaceOrTagEnd: s.push_back(Escaper::Nospace); break;
    default: s.push_back(Escaper::Attr); break;
  }
  action_edits_.set(&n, std::move(s));
  return c;
}

Context Walker::join(const Context& a, const Context& b, const Node& node, std::string_view name) {
  if (a.state == State::Error) return a;
  if (b.state == State::Error) return b;
  if (a.state == State::Dead) return b;
  if (b.state == State::Dead) return a;
  if (a == b) return a;

  Context c = a;
  c.url_part = b.url_part;
  if (c == b) {
    // Only the URL part differs: a value there would be ambiguous.
    c.url_part = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.js_ctx = b.js_ctx;
  if (c == b) {
    // Only the meaning of a following '/' differs.
    c.js_ctx = JsCtx::Unknown;
    return c;
  }
  // <p title={{if .C}}{{.}}{{end}}: a branch that wrote an unquoted value and
  // one that wrote nothing agree once the undecided one is nudged.
  Context na = nudge(a);
  Context nb = nudge(b);
  if (!(na == a && nb == b)) {
    Context e = join(na, nb, node, name);
    if (e.state != State::Error) return e;
  }
  return fail(
      node, "{{" + std::string(name) + "}} branches end in different contexts: " + to_string(a) + ", " + to_string(b));
}

Context Walker::join_exits(Context c, const LoopExits& exits) {
  // A break or continue goes back to the loop's start (which may then end).
  for (const auto& [ctx, node] : exits.breaks) {
    c = join(c, ctx, *node, "range");
    if (c.state == State::Error) return with_prefix(c, *node, "at range loop break: ", current_);
  }
  for (const auto& [ctx, node] : exits.continues) {
    c = join(c, ctx, *node, "range");
    if (c.state == State::Error) {
      return with_prefix(c, *node, "at range loop continue: ", current_);
    }
  }
  return c;
}

Task<Context> Walker::walk_branch(Context c, BranchNode& n, std::string_view name) {
  Context c0;
  if (name == "range") {
    const uint64_t tag_calls_before = tag_calls_;
    LoopExits first;
    first.outer = loop_;
    loop_ = &first;
    c0 = co_await walk_list(c, n.list.get());
    if (c0.state != State::Error) c0 = join_exits(c0, first);
    loop_ = first.outer;
    if (c0.state == State::Error) co_return c0;

    // The body may run again, from where the first run ended: that must end
    // in the same context. When the first run ended where it began, a second
    // run would repeat it step for step; skipping it keeps nested loops from
    // costing twice per level.
    if (!(c0 == c)) {
      c0 = co_await walk_again(c0, n, false);
      if (c0.state == State::Error) co_return c0;
    }
    // The body calls a template that ends inside a tag elsewhere than it
    // starts. The second run is walked once more with each such call
    // continuing where its template starts, as if it had written nothing of
    // the tag: the text after the call must make sense then too, or the loop
    // is refused. Only this trial sees calls so; every pass that decides an
    // escaper continues where the template really ends. A loop inside a pass
    // that is thrown away leaves the trial to the loop around it, whose
    // trial walks this loop's body that way too: nested loops then cost a
    // walk per level, not twice the level below.
    if (tag_calls_ != tag_calls_before && !discarded_) {
      Context j = co_await walk_again(c0, n, true);
      if (j.state == State::Error) co_return j;
    }
  } else {
    c0 = co_await walk_list(c, n.list.get());
  }
  Context c1 = co_await walk_list(c, n.else_list.get());
  co_return join(c0, c1, n, name);
}

Task<Context> Walker::walk_again(Context c0, BranchNode& n, bool assumed_view) {
  LoopExits second;
  second.outer = loop_;
  loop_ = &second;
  const bool saved_view = std::exchange(assumed_view_, assumed_view_ || assumed_view);
  auto again = co_await walk_list_conditionally(c0, n.list.get(), current_, nullptr);
  assumed_view_ = saved_view;
  Context j = join(c0, again.first, n, "range");
  if (j.state == State::Error) {
    loop_ = second.outer;
    co_return with_prefix(j, n, "on range loop re-entry: ", current_);
  }
  j = join_exits(j, second);
  loop_ = second.outer;
  co_return j;
}

Task<Context> Walker::walk_range(Context c, BranchNode& n) {
  if (calls_template(&n, loops_)) co_return co_await walk_branch(std::move(c), n, "range");
  const auto key = std::make_pair(static_cast<const Node*>(&n), pack(c));
  if (discarded_) {
    if (auto it = loops_.results.find(key); it != loops_.results.end()) co_return it->second;
  }
  Context r = co_await walk_branch(std::move(c), n, "range");
  if (r.state != State::Error) loops_.results.emplace(key, r);
  co_return r;
}

Task<Context> Walker::walk_template(Context c, TemplateNode& n) {
  auto [c1, dname] = co_await escape_tree(std::move(c), &n, n.name);
  if (dname != n.name) template_edits_.set(&n, std::move(dname));
  co_return c1;
}

Task<std::pair<Context, std::string>> Walker::escape_tree(Context c, const Node* node, std::string name) {
  std::string dname = mangle(c, name);
  calls_.set(dname, calls_of(dname) + 1);
  if (const Context* out = output_.find(dname)) {
    if (const Context* assumed = assumed_out_.find(dname); assumed && in_tag(*out)) {
      ++tag_calls_;
      if (assumed_view_) co_return std::make_pair(*assumed, dname);
    }
    co_return std::make_pair(*out, dname);
  }
  auto orig = set_.find(name);
  if (orig == set_.end() || !orig->second) {
    if (!node) co_return std::make_pair(Context::error("no such template " + quoted_name(name)), dname);
    co_return std::make_pair(fail(*node, "no such template " + quoted_name(name)), dname);
  }
  std::shared_ptr<Tree> t;
  if (const std::shared_ptr<Tree>* copy = derived_.find(dname)) t = *copy;
  if (!t) {
    t = orig->second->clone();
    t->name = dname;
    derived_.set(dname, t);
  }
  Context out = co_await compute_out_ctx(c, t);
  // Later calls in this context continue where this one ended, not where the
  // body was assumed to end while it was being escaped: a call that leaves an
  // attribute open must leave it open every time.
  if (out.state != State::Error) {
    if (const Context* assumed = output_.find(dname); assumed && !(*assumed == out)) {
      assumed_out_.set(dname, *assumed);
      if (in_tag(out)) ++tag_calls_;
    }
    output_.set(dname, out);
  }
  co_return std::make_pair(std::move(out), std::move(dname));
}

Task<Context> Walker::compute_out_ctx(Context c, std::shared_ptr<Tree> t) {
  auto [c1, ok] = co_await escape_body(c, t);
  if (!ok && c1.state != State::Error) {
    // The template calls itself: assume it ends where the first pass ended.
    auto [c2, ok2] = co_await escape_body(c1, t);
    if (ok2) {
      c1 = c2;
      ok = true;
    }
  }
  if (!ok && c1.state != State::Error) {
    const Tree* saved = current_;
    current_ = t.get();
    Context e = t->root ? fail(*t->root, "cannot compute output context for template " + t->name)
                        : Context::error("cannot compute output context for template " + t->name);
    current_ = saved;
    co_return e;
  }
  co_return c1;
}

Task<std::pair<Context, bool>> Walker::escape_body(Context c, std::shared_ptr<Tree> t) {
  // Recursive calls take the assumed output context instead of recurring.
  output_.set(t->name, c);
  const std::string& name = t->name;
  const int calls_before = calls_of(name);
  Filter filter = [this, &c, &name, calls_before](const Context& c1) {
    if (c1.state == State::Error) return false;
    // Without recursion c1 is exact; with it, it must match the assumption.
    if (calls_of(name) == calls_before) return true;
    return c == c1;
  };
  co_return co_await walk_list_conditionally(c, t->root.get(), t.get(), &filter);
}

Task<std::pair<Context, bool>> Walker::walk_list_conditionally(Context c, ListNode* list, const Tree* tree,
                                                               const Filter* filter) {
  const auto marks = std::make_tuple(output_.mark(), derived_.mark(), calls_.mark(), action_edits_.mark(),
                                     template_edits_.mark(), text_edits_.mark(), assumed_out_.mark());
  const bool saved_discarded = std::exchange(discarded_, discarded_ || !filter);
  const Tree* saved_tree = std::exchange(current_, tree);
  Context c1 = co_await walk_list(c, list);
  current_ = saved_tree;
  discarded_ = saved_discarded;
  const bool ok = filter && (*filter)(c1);
  if (!ok) {
    output_.rollback(std::get<0>(marks));
    derived_.rollback(std::get<1>(marks));
    calls_.rollback(std::get<2>(marks));
    action_edits_.rollback(std::get<3>(marks));
    template_edits_.rollback(std::get<4>(marks));
    text_edits_.rollback(std::get<5>(marks));
    assumed_out_.rollback(std::get<6>(marks));
  }
  co_return std::make_pair(std::move(c1), ok);
}

bool equivalent(const Builtin* predefined, Escaper e) noexcept {
  // These pairs give the same protection, so the template's own choice stands.
  if (predefined == Builtin::kHtml) {
    return e == Escaper::Html || e == Escaper::Attr || e == Escaper::Rcdata;
  }
  return e == Escaper::UrlEscaper || e == Escaper::UrlNormalizer;
}

std::unique_ptr<CommandNode> escaper_command(Pos pos, std::span<const Escaper> run) {
  std::string name;
  for (Escaper e : run) {
    if (!name.empty()) name += " | ";
    name += escaper_name(e);
  }
  auto id = std::make_unique<IdentifierNode>(pos, std::move(name));
  id->escaper = fused_escaper_fn(run);
  id->escaper_id = static_cast<int>(run.front());
  auto cmd = std::make_unique<CommandNode>(pos);
  cmd->args.push_back(std::move(id));
  return cmd;
}

// Whether escaper `b` changes nothing after `a`: b(a(x)) == a(x) for all x.
bool redundant_after(Escaper a, Escaper b) noexcept {
  switch (a) {
    case Escaper::Comment: return b == Escaper::Attr || b == Escaper::Nospace || b == Escaper::Html;
    case Escaper::Css:
    case Escaper::JsRegexp:
    case Escaper::JsStr: return b == Escaper::Attr;
    case Escaper::UrlEscaper: return b == Escaper::UrlNormalizer;
    default: return false;
  }
}

// Makes the pipeline end in the escapers `s`. A predefined html or urlquery
// at its end that does what one of them does takes that one's place.
void apply_escapers(PipeNode& pipe, const std::vector<Escaper>& s) {
  if (s.empty()) return;
  auto& cmds = pipe.cmds;
  std::size_t keep = cmds.size();
  // Per escaper of `s`: the predefined function that stands in for it.
  std::vector<const IdentifierNode*> stand_in(s.size(), nullptr);
  std::unique_ptr<IdentifierNode> predefined;
  if (keep > 0 && !cmds.back()->args.empty() && cmds.back()->args[0]->type == NodeType::Identifier) {
    auto& id = cmds.back()->args[0]->as<IdentifierNode>();
    if (id.builtin == Builtin::kHtml || id.builtin == Builtin::kUrlquery) {
      predefined.reset(static_cast<IdentifierNode*>(id.clone().release()));
      if (cmds.size() == 1 && cmds.back()->args.size() > 1) {
        // {{html .A .B}}: print the arguments first, so the escaper can be
        // moved like any piped one: {{_eval_args_ .A .B | html}}.
        auto eval = std::make_unique<IdentifierNode>(id.pos, std::string(escaper_name(Escaper::EvalArgs)));
        eval->escaper = escaper_fn(Escaper::EvalArgs);
        eval->escaper_id = static_cast<int>(Escaper::EvalArgs);
        cmds.back()->args[0] = std::move(eval);
        auto cmd = std::make_unique<CommandNode>(pipe.pos);
        cmd->args.push_back(predefined->clone());
        cmds.push_back(std::move(cmd));
        ++keep;
      }
      bool dup = false;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (equivalent(predefined->builtin, s[i])) {
          stand_in[i] = predefined.get();
          dup = true;
        }
      }
      if (dup) --keep;  // it moves to the stand-in's place
    }
  }
  cmds.resize(keep);
  // Drop escapers that would change nothing after the one before them.
  std::vector<Escaper> esc;
  std::vector<const IdentifierNode*> stand;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (!stand_in[k] && !esc.empty() && !stand.back() && redundant_after(esc.back(), s[k])) {
      continue;
    }
    esc.push_back(s[k]);
    stand.push_back(stand_in[k]);
  }
  std::size_t i = 0;
  while (i < esc.size()) {
    if (stand[i]) {
      auto cmd = std::make_unique<CommandNode>(pipe.pos);
      cmd->args.push_back(stand[i]->clone());
      cmds.push_back(std::move(cmd));
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < esc.size() && !stand[j]) ++j;
    std::span<const Escaper> run(esc.data() + i, j - i);
    if (fused_escaper_fn(run)) {
      cmds.push_back(escaper_command(pipe.pos, run));
    } else {
      for (Escaper e : run) cmds.push_back(escaper_command(pipe.pos, std::span<const Escaper>(&e, 1)));
    }
    i = j;
  }
}

TreeMap Walker::commit() {
  for (const auto& [n, s] : action_edits_.items()) apply_escapers(*n->pipe, s);
  for (const auto& [n, name] : template_edits_.items()) n->name = name;
  for (const auto& [n, text] : text_edits_.items()) n->text = text;
  TreeMap program;
  for (const auto& [name, t] : derived_.items()) program.emplace(name, t);
  return program;
}

}  // namespace

std::expected<TreeMap, Error> escape(const TreeMap& set, std::string_view entry) {
  Walker w(set);
  const std::string name(entry);
  auto [c, dname] = run_task(w.escape_tree(Context{}, nullptr, name));
  Error err;
  err.kind = ErrorKind::Escape;
  if (c.err) {
    EscapeError e = *c.err;
    if (e.tmpl.empty()) {
      auto it = set.find(name);
      e.tmpl = it != set.end() && it->second ? it->second->parse_name : name;
    }
    err.message = format_error(e);
    return std::unexpected(std::move(err));
  }
  if (c.state != State::Text) {
    EscapeError e;
    auto it = set.find(name);
    e.tmpl = it != set.end() && it->second ? it->second->parse_name : name;
    e.message = "ends in a non-text context: " + to_string(c);
    err.message = format_error(e);
    return std::unexpected(std::move(err));
  }
  return w.commit();
}

}  // namespace tmpl
