/*
 * Walks a template's node tree recursively and streams text and evaluated pipelines through a
 * buffer into the caller's Sink. Statement methods return a Flow and evaluation methods a bool;
 * Stop or false ends the run, with either an error recorded by fail() or a failed output behind
 * it. A pipeline hands each command's value to the next as its final argument, and CallArgs
 * carries a command's arguments down to whichever function or method takes them. Variables of all
 * open scopes share one stack, cut back to a remembered mark when a block ends. Step, depth and
 * stack limits are checked as the walk proceeds.
 */
#include "lib/tmpl/exec/exec.h"

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/tmpl/exec/funcs.h"
#include "lib/tmpl/exec/methods.h"
#include "lib/tmpl/format/print.h"

namespace tmpl {

namespace {

constexpr std::size_t kOutBuffer = 8192;
// Stack left untouched below the deepest frame we allow, and the most any one
// execution may use however large the thread's stack is.
constexpr std::size_t kStackMargin = 128 * 1024;
constexpr std::size_t kStackCap = 4 * 1024 * 1024;
// Steps between two looks at the clock when a deadline is set: a step is a
// node or a loop pass, tens of nanoseconds, so the clock is read every few
// microseconds and costs next to nothing.
constexpr uint64_t kClockEvery = 256;
// Text a function builds counts one step per this many bytes, so that a
// loop doubling a string still reaches the clock after each costly pass.
constexpr std::size_t kBytesPerStep = 1024;

// Gathers small writes into pieces of a few KiB for the destination.
class BufferedSink final : public Sink {
 public:
  explicit BufferedSink(Sink& dest) : dest_(dest) { buf_.reserve(kOutBuffer); }

  // True means the bytes were accepted, not that they arrived: a destination failure may show only
  // at a later write or at the final flush. Once seen it sticks, and later writes are refused.
  bool write(std::string_view bytes) override {
    if (failed_) return false;
    // With 5000 bytes held, a write of 4000 would make 9000, above 8192, so the 5000 go out first
    // and the 4000 are buffered. A write of 10000 goes straight to the destination, but only after
    // that flush, which keeps the output in order.
    if (buf_.size() + bytes.size() > kOutBuffer) {
      if (!flush()) return false;
      if (bytes.size() >= kOutBuffer) {
        if (!dest_.write(bytes)) failed_ = true;
        return !failed_;
      }
    }
    buf_.append(bytes);
    return true;
  }

  bool flush() {
    if (!buf_.empty() && !failed_ && !dest_.write(buf_)) failed_ = true;
    buf_.clear();
    return !failed_;
  }

  bool failed() const noexcept { return failed_; }

 private:
  Sink& dest_;
  std::string buf_;
  bool failed_ = false;
};

// Function arguments without a heap allocation for the common few.
class ArgList {
 public:
  // The first four values stay in the inline array. The fifth moves those four to the heap and
  // joins them there, since view() must return all the arguments as one contiguous span.
  void push(Value v) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = std::move(v);
      return;
    }
    if (heap_.empty()) {
      heap_.reserve(2 * kInline);
      for (std::size_t i = 0; i < n_; ++i) heap_.push_back(std::move(inline_[i]));
    }
    heap_.push_back(std::move(v));
    ++n_;
  }
  // The span points into this object, so it holds only until the next push or the end of the
  // list's life.
  std::span<const Value> view() const noexcept {
    return heap_.empty() ? std::span<const Value>(inline_, n_) : std::span<const Value>(heap_);
  }

 private:
  static constexpr std::size_t kInline = 4;
  Value inline_[kInline];
  std::vector<Value> heap_;
  std::size_t n_ = 0;
};

// Break and Continue travel up through lists and if or with blocks until a range or a template
// call absorbs them. Stop travels all the way up to run().
enum class Flow { Ok, Break, Continue, Stop };

// The arguments a command gives the last name of a field chain, should it
// name a method: the command's words after the first, then the value piped in.
struct CallArgs {
  // Null in a default CallArgs. That is sound because dot is read only to evaluate the words of
  // cmd, and without cmd there are none.
  const Value* dot = nullptr;
  const CommandNode* cmd = nullptr;  // null: no words
  const Value* final = nullptr;      // null: nothing piped in

  // The first word names what is called, so a command must have at least that one word, or the
  // subtraction would wrap around.
  std::size_t fixed() const noexcept { return cmd ? cmd->args.size() - 1 : 0; }
  std::size_t count() const noexcept { return fixed() + (final ? 1 : 0); }
  bool any() const noexcept { return count() > 0; }
};

struct Var {
  // A view of an identifier in the tree, or of the literal "$". The program must therefore outlive
  // the execution.
  std::string_view name;
  Value value;
};

uintptr_t stack_pointer() noexcept { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// The lowest usable address of the current thread's stack. Asking costs a
// read of /proc on the main thread, so each thread asks once.
uintptr_t stack_low() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    // Zero stands for "unknown" and is cached like a real address; stack_limit_from_here() then
    // falls back to a fixed allowance.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(addr);
  }();
  return low;
}

// How far down the current thread's stack an execution starting here may grow.
uintptr_t stack_limit_from_here() {
  uintptr_t here = stack_pointer();
  // The higher of two floors wins, as the stack grows downwards. Started near the top of an 8 MiB
  // stack, the 4 MiB cap decides; on a 1 MiB stack the margin does, leaving about 896 KiB.
  uintptr_t cap = here > kStackCap ? here - kStackCap : 0;
  uintptr_t base = stack_low();
  if (base == 0) return here > 256 * 1024 ? here - 256 * 1024 : 0;
  uintptr_t low = base + kStackMargin;
  if (low >= here) return here;  // already deep: allow nothing more
  return low > cap ? low : cap;
}

class Executor {
 public:
  Executor(const TreeMap& program, Sink& out, const ExecLimits& limits)
      : program_(program), out_(out), max_steps_(limits.max_steps), deadline_(limits.deadline) {
    next_check_ = next_check();
  }

  // Meant to be called once per Executor: the variable stack, step count and error are not reset.
  // The "$" pushed here is the bottom entry, visible while scope_ is 0.
  std::expected<void, Error> run(const Tree& tree, const Value& data) {
    stack_limit_ = stack_limit_from_here();
    tree_ = &tree;
    vars_.push_back(Var{"$", data});
    Flow f = walk_list(*tree.root, data);
    // Flushed before the outcome is looked at, so that output produced ahead of an execution error
    // still reaches the destination.
    bool flushed = out_.flush();
    // Stop without a recorded error means that a write failed, which the next line reports. When
    // both happened, the execution error wins.
    if (f == Flow::Stop && failed_) return std::unexpected(std::move(error_));
    if (!flushed || out_.failed()) return std::unexpected(Error{ErrorKind::Output, "template: write failed"});
    return {};
  }

 private:
  // Records the first error, with the template, position and node it concerns.
  bool fail(const Node& at, const std::string& msg) {
    // Always returns false, so that callers can write "return fail(...)". The message names tree_,
    // the template being executed at that moment, so it has to be built before call_template()
    // switches back.
    if (failed_) return false;
    failed_ = true;
    error_.kind = ErrorKind::Exec;
    error_.message = "template: " + tree_->parse_name + ":" + std::to_string(at.pos.line) + ":" +
                     std::to_string(at.pos.col) + ": executing \"" + tree_->name + "\" at <" + shown(at) + ">: " + msg;
    return false;
  }

  bool write(std::string_view s) { return out_.write(s); }

  // The node as the message quotes it; a long one (a whole {{if}} block) is cut.
  static std::string shown(const Node& n) {
    constexpr std::size_t kMax = 80;
    std::string s = to_string(n);
    if (s.size() <= kMax) return s;
    // Backs up over UTF-8 continuation bytes so that no character is split. If a two-byte
    // character occupies bytes 79 and 80, the cut moves from 80 to 79 and the whole character is
    // dropped.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    return s + "...";
  }

  // Only checks; the caller raises depth_ afterwards and lowers it when done. A stack that runs
  // low gives the same message, even when the count is far below the maximum.
  bool deep(const Node& at) {
    if (depth_ >= kMaxExecDepth || stack_pointer() < stack_limit_) {
      return fail(at, "exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    }
    return true;
  }

  Flow walk_list(const ListNode& list, const Value& dot) {
    for (const auto& n : list.nodes) {
      Flow f = walk(*n, dot);
      if (f != Flow::Ok) return f;
    }
    return Flow::Ok;
  }

  bool step(const Node& at) {
    // The common case is one increment and one comparison. It has to be an ordering test, not
    // equality, because charge() can carry steps_ past next_check_ in one jump: 5000 bytes add 4
    // steps, while fewer than 1024 add none.
    if (++steps_ < next_check_) return true;
    return check_limits(at);
  }

  // Work that is not a node: `bytes` of text built by one function call.
  void charge(std::size_t bytes) noexcept { steps_ += bytes / kBytesPerStep; }

  // The step count at which the limits are next looked at.
  uint64_t next_check() const noexcept {
    uint64_t next = UINT64_MAX;
    if (deadline_ != std::chrono::steady_clock::time_point::max()) next = steps_ + kClockEvery;
    // With a limit of 10 the next look is at step 11, the first one over it, so ten steps pass and
    // the eleventh fails. If a deadline is set as well, the nearer of the two points is taken.
    if (max_steps_ != 0 && max_steps_ < next) next = max_steps_ + 1;
    return next;
  }

  [[gnu::noinline]] bool check_limits(const Node& at) {
    if (max_steps_ != 0 && steps_ > max_steps_) return fail(at, "execution step limit exceeded");
    if (deadline_ != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline_) {
      return fail(at, "execution time limit exceeded");
    }
    // Moves the checkpoint on; without this each later step would take the slow path.
    next_check_ = next_check();
    return true;
  }

  Flow walk(const Node& n, const Value& dot) {
    if (!step(n)) return Flow::Stop;
    switch (n.type) {
      case NodeType::Text: return write(n.as<TextNode>().text) ? Flow::Ok : Flow::Stop;
      case NodeType::Action: return action(n.as<ActionNode>(), dot);
      case NodeType::If:
      case NodeType::With: return if_with(n.as<BranchNode>(), dot);
      case NodeType::Range: return range(n.as<BranchNode>(), dot);
      case NodeType::Template: return call_template(n.as<TemplateNode>(), dot);
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::Comment: return Flow::Ok;
      case NodeType::List: {
        if (!deep(n)) return Flow::Stop;
        ++depth_;
        Flow f = walk_list(n.as<ListNode>(), dot);
        --depth_;
        return f;
      }
      default: fail(n, "unknown node"); return Flow::Stop;
    }
  }

  Flow action(const ActionNode& a, const Value& dot) {
    const PipeNode& pipe = *a.pipe;
    Value v;
    bool printed = false;
    // Only an action that declares or assigns nothing may print directly. If the last command is
    // an escaper, it then writes into out_ itself, sets printed and leaves v unset, so v must not
    // be printed afterwards.
    if (!pipeline(dot, pipe, v, pipe.decls.empty() ? &out_ : nullptr, printed)) return Flow::Stop;
    // Variables declared here stay on the stack for the nodes that follow; the enclosing block or
    // template call removes them.
    if (!pipe.decls.empty() || printed) return out_.failed() ? Flow::Stop : Flow::Ok;
    if (v.is_nil()) return write("<no value>") ? Flow::Ok : Flow::Stop;
    if (is_text(v.kind())) {
      charge(v.str().size());
      return write(v.str()) ? Flow::Ok : Flow::Stop;
    }
    // The buffer is shared by all actions of the run, so its capacity is reused. It must be
    // emptied first, because append_value() adds to what is there.
    scratch_.clear();
    append_value(scratch_, v);
    charge(scratch_.size());
    return write(scratch_) ? Flow::Ok : Flow::Stop;
  }

  Flow if_with(const BranchNode& b, const Value& dot) {
    if (!deep(b)) return Flow::Stop;
    // Taken before the pipeline runs, so that variables declared in the header are visible in both
    // branches and disappear with them.
    std::size_t mark = vars_.size();
    Value v;
    bool printed;
    if (!pipeline(dot, *b.pipe, v, nullptr, printed)) return Flow::Stop;
    ++depth_;
    Flow f = Flow::Ok;
    if (v.truth())
      f = walk_list(*b.list, b.type == NodeType::With ? v : dot);
    else if (b.else_list)
      f = walk_list(*b.else_list, dot);
    --depth_;
    vars_.resize(mark);
    return f;
  }

  Flow range(const BranchNode& b, const Value& dot) {
    if (!deep(b)) return Flow::Stop;
    const PipeNode& pipe = *b.pipe;
    // Two marks are needed: mark is where the header's own variables begin, body_mark is just
    // above them. Each pass cuts back to body_mark and keeps the loop variables; the end of the
    // range cuts back to mark.
    std::size_t mark = vars_.size();
    Value v;
    bool printed;
    if (!pipeline(dot, pipe, v, nullptr, printed)) return Flow::Stop;
    std::size_t body_mark = vars_.size();
    ++depth_;
    // One pass of the body with the loop variables set; body variables go
    // out of scope at the end of each pass.
    auto once = [&](const Value& key, const Value& elem) -> Flow {
      // Each pass costs a step of its own, so a long loop with an empty body still runs into the
      // limits.
      if (!step(b)) return Flow::Stop;
      std::size_t nd = pipe.decls.size();
      // A single variable receives the element, not the index; with two, the first is the index or
      // map key.
      if (nd == 1) set_loop_var(pipe, 0, mark, elem);
      if (nd == 2) {
        set_loop_var(pipe, 0, mark, key);
        set_loop_var(pipe, 1, mark, elem);
      }
      Flow f = walk_list(*b.list, elem);
      vars_.resize(body_mark);
      return f;
    };
    Flow result = Flow::Ok;
    bool ran = false;
    // Turns the outcome of a pass into "go on or not". A break ends the loop but leaves result at
    // Ok, and a pass that breaks at once still counts as having run, so the else branch is
    // skipped.
    auto step = [&](Flow f) {
      ran = true;
      if (f == Flow::Stop) result = Flow::Stop;
      return f == Flow::Ok || f == Flow::Continue;
    };
    switch (v.kind()) {
      case Kind::List: {
        // The items are references obtained through v, so v has to stay alive and unchanged until
        // the loop is over.
        const List& items = v.list_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (!step(once(Value::integer(static_cast<int64_t>(i)), items[i]))) break;
        }
        break;
      }
      case Kind::Map:
        for (const auto& [k, e] : v.map_entries()) {
          if (!step(once(Value::text_ref(k), e))) break;
        }
        break;
      case Kind::Int: {
        if (pipe.decls.size() > 1) {
          fail(pipe, "can't use " + to_string(pipe) + " to iterate over more than one variable");
          result = Flow::Stop;
          break;
        }
        // Counts from 0 up to but not including the value: 3 gives 0, 1, 2. Zero or a negative
        // number gives no pass and leads to the else branch.
        for (int64_t i = 0; i < v.as_int(); ++i) {
          if (!step(once(Value::integer(i), Value::integer(i)))) break;
        }
        break;
      }
      case Kind::Missing:
      case Kind::Nil: break;
      default: {
        std::string shown;
        append_value(shown, v);
        fail(last_ ? *last_ : pipe, "range can't iterate over " + shown);
        result = Flow::Stop;
        break;
      }
    }
    if (result == Flow::Break || result == Flow::Continue) result = Flow::Ok;
    // The else branch is outside this loop: a {{continue}} in it goes on
    // with the enclosing loop's next pass, while a {{break}} only ends the
    // branch.
    if (result != Flow::Stop && !ran && b.else_list) {
      result = walk_list(*b.else_list, dot);
      if (result == Flow::Break) result = Flow::Ok;
    }
    --depth_;
    vars_.resize(mark);
    return result;
  }

  void set_loop_var(const PipeNode& pipe, std::size_t i, std::size_t mark, const Value& v) {
    if (pipe.is_assign) {
      // The result can be ignored: the header's pipeline has already assigned this same variable,
      // so it is known to exist.
      set_var(*pipe.decls[i], v);
    } else {
      // pipeline() pushed the declared variables in order, starting at mark, and gave each of them
      // the whole collection; the slot is overwritten on each pass.
      vars_[mark + i].value = v;
    }
  }

  Flow call_template(const TemplateNode& t, const Value& dot) {
    auto it = program_.find(t.name);
    if (it == program_.end()) {
      fail(t, "no such template \"" + t.name + "\"");
      return Flow::Stop;
    }
    Value next_dot;
    if (t.pipe) {
      bool printed;
      // Evaluated before scope_ and tree_ change, because the argument may use the caller's
      // variables and its errors belong to the caller's template.
      if (!pipeline(dot, *t.pipe, next_dot, nullptr, printed)) return Flow::Stop;
    }
    if (!deep(t)) return Flow::Stop;
    const Tree* saved_tree = tree_;
    std::size_t saved_scope = scope_;
    std::size_t mark = vars_.size();
    tree_ = it->second.get();
    // Hides the caller's variables: lookups stop at scope_, where the new "$" is pushed next. Both
    // must use the same index, or "$" would be out of reach or outer names would leak in.
    scope_ = mark;
    vars_.push_back(Var{"$", next_dot});
    ++depth_;
    Flow f = walk_list(*tree_->root, next_dot);
    --depth_;
    vars_.resize(mark);
    scope_ = saved_scope;
    tree_ = saved_tree;
    // A break or continue does not cross a template call into a loop of the caller; only Stop
    // does.
    return f == Flow::Stop ? Flow::Stop : Flow::Ok;
  }

  // --- Values -------------------------------------------------------------

  bool pipeline(const Value& dot, const PipeNode& pipe, Value& result, Sink* print_to, bool& printed) {
    printed = false;
    // The usual single command without declarations writes straight into result and needs no
    // intermediate values.
    if (pipe.cmds.size() == 1 && pipe.decls.empty()) {
      if (!command(dot, *pipe.cmds[0], nullptr, result, print_to, printed)) return false;
      if (result.kind() == Kind::Nil) result = Value::missing();
      return true;
    }
    Value value;
    bool has_final = false;
    for (std::size_t i = 0; i < pipe.cmds.size(); ++i) {
      // Only the last command may print directly, as the output of the earlier ones is input for
      // the next.
      Sink* direct = i + 1 == pipe.cmds.size() ? print_to : nullptr;
      Value next;
      if (!command(dot, *pipe.cmds[i], has_final ? &value : nullptr, next, direct, printed)) return false;
      // A nil result carries no type: what follows sees no value at all.
      if (next.kind() == Kind::Nil) next = Value::missing();
      value = std::move(next);
      has_final = true;
    }
    // Variables are set after all the commands have run, so a declaration's own pipeline still
    // sees an outer variable of the same name.
    for (const auto& d : pipe.decls) {
      if (pipe.is_assign) {
        if (!set_var(*d, value)) return false;
      } else {
        vars_.push_back(Var{d->ident[0], value});
      }
    }
    result = std::move(value);
    return true;
  }

  bool set_var(const VariableNode& v, const Value& value) {
    const std::string& name = v.ident[0];
    // Searches from the newest entry down, so an inner variable shadows an outer one. With 5
    // entries and scope_ at 2, the indexes tried are 4, 3 and 2.
    for (std::size_t i = vars_.size(); i-- > scope_;) {
      if (vars_[i].name == name) {
        vars_[i].value = value;
        return true;
      }
    }
    return fail(v, "undefined variable: " + name);
  }

  bool lookup_var(const Node& at, std::string_view name, Value& out) {
    for (std::size_t i = vars_.size(); i-- > scope_;) {
      if (vars_[i].name == name) {
        // Handed out by value, since a later push can reallocate the stack and an assignment can
        // replace the entry.
        out = vars_[i].value;
        return true;
      }
    }
    return fail(at, "undefined variable: " + std::string(name));
  }

  bool not_a_function(const CommandNode& cmd, const Value* final) {
    if (cmd.args.size() > 1 || final) {
      return fail(*cmd.args[0], "can't give argument to non-function " + to_string(*cmd.args[0]));
    }
    return true;
  }

  bool command(const Value& dot, const CommandNode& cmd, const Value* final, Value& result, Sink* direct,
               bool& printed) {
    const Node& first = *cmd.args[0];
    const CallArgs call{&dot, &cmd, final};
    // Noted before evaluation; evaluating the words after it moves last_ further on, so that it
    // ends at the node reached last.
    last_ = &first;
    switch (first.type) {
      case NodeType::Field: {
        const auto& f = first.as<FieldNode>();
        return field_chain(f, dot, f.ident, f.cache, call, result);
      }
      case NodeType::Chain: return chain(dot, first.as<ChainNode>(), call, result);
      case NodeType::Identifier: return function(dot, first.as<IdentifierNode>(), &cmd, final, result, direct, printed);
      case NodeType::Pipe: {
        if (!not_a_function(cmd, final)) return false;
        bool p;
        return pipeline(dot, first.as<PipeNode>(), result, nullptr, p);
      }
      case NodeType::Variable: return variable(first.as<VariableNode>(), call, result);
      default: break;
    }
    // Everything below is a plain value that takes neither words nor a piped input, so one check
    // serves for all of it.
    if (!not_a_function(cmd, final)) return false;
    switch (first.type) {
      case NodeType::Bool: result = Value::boolean(first.as<BoolNode>().value); return true;
      case NodeType::Dot: result = dot; return true;
      case NodeType::Nil: return fail(first, "nil is not a command");
      case NodeType::Number: return number(first.as<NumberNode>(), result);
      case NodeType::String: result = Value::text_ref(first.as<StringNode>().text); return true;
      default: return fail(first, "can't evaluate command");
    }
  }

  bool number(const NumberNode& n, Value& result) {
    if (n.overflows_int()) return fail(n, n.text + " overflows int");
    result = n.value();
    return true;
  }

  bool field_chain(const Node& at, const Value& receiver, std::span<const std::string> names,
                   std::span<const FieldCache> caches, const CallArgs& call, Value& result) {
    if (names.size() == 1) return field(at, receiver, names[0], caches[0], call, result);
    Value cur = receiver;
    for (std::size_t i = 0; i < names.size(); ++i) {
      Value next;
      // Only the last name gets the call's arguments. In "x.A.B 1" the 1 belongs to B, and A is
      // evaluated with none.
      if (!field(at, cur, names[i], caches[i], i + 1 == names.size() ? call : CallArgs{}, next)) return false;
      cur = std::move(next);
    }
    result = std::move(cur);
    return true;
  }

  [[gnu::always_inline]] bool field(const Node& at, const Value& receiver, const std::string& name,
                                    const FieldCache& cache, const CallArgs& call, Value& out) {
    switch (receiver.kind()) {
      // An absent value stays absent along a chain: if a map has no "a", then .a.b gives Missing
      // and no error. A nil that is present differs: method_or_fail() reports it.
      case Kind::Missing: out = Value::missing(); return true;
      case Kind::Map: {
        if (call.any()) return fail(at, name + " is not a method but has arguments");
        const Map& m = receiver.map_entries();
        auto it = m.find(name);
        out = it == m.end() ? Value::missing() : it->second;
        return true;
      }
      case Kind::Record: {
        const RecordType* type = receiver.record_type();
        // A negative index means that the cache has no answer for this record type. The name is
        // then looked up once and the index stored for the next visit to this node.
        int idx = cache.lookup(type);
        if (idx < 0) {
          idx = type->find(name);
          if (idx < 0) return fail(at, "can't evaluate field " + name + " in type " + type->name);
          cache.store(type, idx);
        }
        if (call.any()) return fail(at, name + " has arguments but cannot be invoked as function");
        out = receiver.field(static_cast<std::size_t>(idx));
        return true;
      }
      default: return method_or_fail(at, receiver, name, call, out);
    }
  }

  // A name on a value that is neither map nor record: a method, or an error.
  [[gnu::noinline]] bool method_or_fail(const Node& at, const Value& receiver, const std::string& name,
                                        const CallArgs& call, Value& out) {
    if (receiver.kind() == Kind::Nil) return fail(at, "nil pointer evaluating interface {}." + name);
    if (const Method* m = find_method(receiver, name)) return call_method(at, *m, receiver, call, out);
    if (is_hidden_field(receiver, name)) {
      return fail(at, name + " is an unexported field of struct type " + type_name(receiver));
    }
    return fail(at, "can't evaluate field " + name + " in type " + type_name(receiver));
  }

  // Calls method `m` of `receiver`: first the argument and result counts,
  // then each argument evaluated and checked against its parameter type.
  bool call_method(const Node& at, const Method& m, const Value& receiver, const CallArgs& call, Value& out) {
    const std::string name(m.name);
    // The counts are checked before any argument is evaluated, so a wrong count is reported ahead
    // of errors inside the arguments.
    if (auto e = arity_error(name, m.params, false, call.count())) return fail(at, *e);
    if (m.results != 1) {
      return fail(at, "can't call method/function \"" + name + "\" with " + std::to_string(m.results) + " results");
    }
    ArgList args;
    if (!eager_args(call, m.params, args)) return false;
    out = m.call(receiver, args.view());
    return true;
  }

  bool check_arg_type(const Node& at, ParamType p, const Value& v) {
    if (accepts(p, v)) return true;
    std::string want(param_type_name(p));
    if (v.kind() == Kind::Missing) return fail(at, "invalid value; expected " + want);
    std::string got = v.kind() == Kind::Nil ? "interface {}" : type_name(v);
    return fail(at, "wrong type for value; expected " + want + "; got " + got);
  }

  // A method argument: a literal takes the parameter's type when its
  // spelling fits it; anything else is evaluated and must have that type.
  bool method_arg(const Value& dot, ParamType p, const Node& n, Value& out) {
    last_ = &n;
    const std::string want(param_type_name(p));
    switch (n.type) {
      case NodeType::Nil: return fail(n, "cannot assign nil to " + want);
      case NodeType::Number:
      case NodeType::String:
      case NodeType::Bool: break;
      // Only literals are fitted to the parameter by their spelling. A field, variable or nested
      // call has a type of its own, which must already be accepted.
      default: return arg(dot, n, out) && check_arg_type(n, p, out);
    }
    switch (p) {
      case ParamType::Int:
      case ParamType::Duration:
        if (n.type == NodeType::Number && n.as<NumberNode>().is_int) {
          // The literal takes the parameter's integer type: 5 becomes a Duration of 5 for a
          // Duration parameter and a plain Int otherwise.
          out =
              Value::integer(n.as<NumberNode>().int_value, p == ParamType::Duration ? IntType::Duration : IntType::Int);
          return true;
        }
        return fail(n, "expected integer; found " + to_string(n));
      case ParamType::String:
        if (n.type == NodeType::String) {
          out = Value::text_ref(n.as<StringNode>().text);
          return true;
        }
        return fail(n, "expected string; found " + to_string(n));
      case ParamType::Any:  // literals are values as they stand
        return arg(dot, n, out);
      case ParamType::Time: break;
    }
    return fail(n, "can't handle " + to_string(n) + " for arg of type " + want);
  }

  bool chain(const Value& dot, const ChainNode& c, const CallArgs& call, Value& result) {
    if (c.node->type == NodeType::Nil) return fail(c, "indirection through explicit nil in " + to_string(c));
    Value base;
    if (!arg(dot, *c.node, base)) return false;
    return field_chain(c, base, c.field, c.cache, call, result);
  }

  bool variable(const VariableNode& v, const CallArgs& call, Value& result) {
    Value val;
    if (!lookup_var(v, v.ident[0], val)) return false;
    if (v.ident.size() == 1) {
      // cmd is null when the variable is itself an argument; there is then nothing that could have
      // been passed to it.
      if (call.cmd && !not_a_function(*call.cmd, call.final)) return false;
      result = std::move(val);
      return true;
    }
    // The first identifier is the variable's name. The caches run parallel to the identifiers, so
    // both spans drop their first entry to stay aligned.
    return field_chain(v, val, std::span<const std::string>(v.ident).subspan(1),
                       std::span<const FieldCache>(v.cache).subspan(1), call, result);
  }

  // A function argument.
  bool arg(const Value& dot, const Node& n, Value& out) {
    last_ = &n;
    switch (n.type) {
      case NodeType::Dot: out = dot; return true;
      case NodeType::Nil: out = Value::nil(); return true;
      case NodeType::Field: {
        const auto& f = n.as<FieldNode>();
        return field_chain(f, dot, f.ident, f.cache, CallArgs{}, out);
      }
      case NodeType::Variable: return variable(n.as<VariableNode>(), CallArgs{}, out);
      case NodeType::Pipe: {
        // Parenthesized pipelines can nest without any block between them, so this recursion has
        // to be counted here.
        if (!deep(n)) return false;
        ++depth_;
        bool p;
        bool ok = pipeline(dot, n.as<PipeNode>(), out, nullptr, p);
        --depth_;
        return ok;
      }
      case NodeType::Identifier: {
        bool p;
        // A bare name used as an argument is a call without arguments; a function that needs some
        // fails its arity check.
        return function(dot, n.as<IdentifierNode>(), nullptr, nullptr, out, nullptr, p);
      }
      case NodeType::Chain: return chain(dot, n.as<ChainNode>(), CallArgs{}, out);
      case NodeType::Bool: out = Value::boolean(n.as<BoolNode>().value); return true;
      case NodeType::Number: return number(n.as<NumberNode>(), out);
      case NodeType::String: out = Value::text_ref(n.as<StringNode>().text); return true;
      default: return fail(n, "can't handle " + to_string(n) + " as an argument");
    }
  }

  bool function(const Value& dot, const IdentifierNode& id, const CommandNode* cmd, const Value* final, Value& result,
                Sink* direct, bool& printed) {
    const Node& at = cmd ? static_cast<const Node&>(*cmd) : static_cast<const Node&>(id);
    const CallArgs call{&dot, cmd, final};
    if (id.escaper) {
      ArgList args;
      // The empty parameter list means that escapers take values of any kind, unchecked.
      if (!eager_args(call, {}, args)) return false;
      if (direct) {
        // Output written directly is not measured, so the text going in is charged instead; the
        // buffered path below charges what came out.
        for (const Value& a : args.view()) {
          if (is_text(a.kind())) charge(a.str().size());
        }
        id.escaper(args.view(), *direct);
        printed = true;
        // False here comes without a recorded error, which makes run() report a failed write.
        return !out_.failed();
      }
      StringSink tmp;
      id.escaper(args.view(), tmp);
      charge(tmp.out.size());
      result = Value::string(std::move(tmp.out));
      return true;
    }
    const Builtin& b = *id.builtin;
    if (auto e = arity_error(b.name, b.params, b.variadic, call.count())) return fail(at, *e);
    // Must come before eager_args(), which would evaluate arguments that a lazy builtin may have
    // to leave alone.
    if (b.eval == Eval::Lazy) return lazy_call(b, call, result);
    ArgList args;
    if (!eager_args(call, b.params, args)) return false;
    auto r = b.call(args.view());
    if (!r) return fail(at, "error calling " + std::string(b.name) + ": " + r.error().message);
    if (is_text(r->kind())) charge(r->str().size());
    result = std::move(*r);
    return true;
  }

  // The arguments of a call, evaluated; those for typed parameters (an
  // empty `params`: none) are checked against them.
  [[gnu::always_inline]] bool eager_args(const CallArgs& call, std::span<const ParamType> params, ArgList& args) {
    const std::size_t fixed = call.fixed();
    for (std::size_t i = 0; i < fixed; ++i) {
      Value v;
      const Node& n = *call.cmd->args[i + 1];
      bool typed = i < params.size() && params[i] != ParamType::Any;
      if (!(typed ? method_arg(*call.dot, params[i], n, v) : arg(*call.dot, n, v))) return false;
      args.push(std::move(v));
    }
    // The piped value always comes last: "x | f a b" calls f with a, b, x. It was evaluated
    // earlier, so a type error is reported at the node evaluated last.
    if (call.final) {
      bool typed = fixed < params.size() && params[fixed] != ParamType::Any;
      if (typed && !check_arg_type(last_ ? *last_ : *call.cmd, params[fixed], *call.final)) return false;
      args.push(*call.final);
    }
    return true;
  }

  // and, or: each argument evaluated only when the ones before did not
  // decide the result.
  bool lazy_call(const Builtin& b, const CallArgs& call, Value& result) {
    const std::size_t total = call.count();
    for (std::size_t i = 0; i < total; ++i) {
      Value v;
      if (i < call.fixed()) {
        if (!arg(*call.dot, *call.cmd->args[i + 1], v)) return false;
      } else {
        v = *call.final;
      }
      // With stop_on true and arguments false, "a", x, the result is "a" and x is never evaluated.
      // If none of them stops the search, the last argument is the result, whatever its truth.
      if (v.truth() == b.stop_on || i + 1 == total) {
        result = std::move(v);
        return true;
      }
    }
    return true;
  }

  const TreeMap& program_;
  BufferedSink out_;
  const Tree* tree_ = nullptr;
  // The node evaluated last: an error found once a pipeline has its value
  // (a range over something that is no list, a piped value of the wrong
  // type) is reported there, on whatever line of the action it stands.
  const Node* last_ = nullptr;
  // Variables of all open scopes, outermost first. A block may only cut the stack back to a mark
  // it took itself.
  std::vector<Var> vars_;
  std::size_t scope_ = 0;  // first variable visible in the current template
  int depth_ = 0;
  uintptr_t stack_limit_ = 0;
  uint64_t max_steps_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t steps_ = 0;
  uint64_t next_check_ = UINT64_MAX;
  bool failed_ = false;
  Error error_;
  std::string scratch_;
};

}  // namespace

std::expected<void, Error> execute(const TreeMap& program, std::string_view name, const Value& data, Sink& out,
                                   const ExecLimits& limits) {
  auto it = program.find(name);
  // Checked before an Executor exists, so nothing is written when the template is undefined or has
  // no body.
  if (it == program.end() || !it->second || !it->second->root) {
    return std::unexpected(Error{ErrorKind::Missing, "template: \"" + std::string(name) + "\" is undefined"});
  }
  Executor ex(program, out, limits);
  return ex.run(*it->second, data);
}

}  // namespace tmpl
