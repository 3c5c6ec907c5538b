// Execution of escaped templates, the built-in functions, and the set builder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/tmpl/tmpl.h"
#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl {
namespace {

using detail::Arg;
using detail::Builtin;
using detail::Command;
using detail::Node;
using detail::Pipeline;
using detail::SetData;
using detail::Tree;

// Deep enough for any page; stops runaway recursion before the stack does.
constexpr int kMaxDepth = 200;

// Only kInt and kDouble count as numbers for eq and the orderings.
bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kDouble;
}
// Integers beyond 2^53 lose precision here, which is why Equal and Compare handle two ints
// separately.
double AsDouble(const Value& v) {
  return v.kind() == Value::Kind::kInt ? static_cast<double>(v.integer()) : v.real();
}

// Equality as eq sees it: numbers by value, the string kinds by text, null only to null.
Result<bool> Equal(const Value& a, const Value& b) {
  // Null equals only null, and a comparison with null never fails.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  // Lists and maps are not comparable, not even to themselves.
  if (a.kind() == Value::Kind::kList || a.kind() == Value::Kind::kMap ||
      b.kind() == Value::Kind::kList || b.kind() == Value::Kind::kMap) {
    return Error("non-comparable type");
  }
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    return a.integer() == b.integer();
  }
  // Mixed numbers compare as doubles, so 2 equals 2.0.
  if (IsNumber(a) && IsNumber(b)) return AsDouble(a) == AsDouble(b);
  if (a.is_stringlike() && b.is_stringlike()) return a.text() == b.text();
  if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) {
    return a.boolean() == b.boolean();
  }
  return Error("incompatible types for comparison");
}

// -1, 0 or 1 for the ordered kinds: numbers and text.
Result<int> Compare(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    return a.integer() < b.integer() ? -1 : a.integer() > b.integer() ? 1 : 0;
  }
  if (IsNumber(a) && IsNumber(b)) {
    const double x = AsDouble(a), y = AsDouble(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_stringlike() && b.is_stringlike()) {
    const int c = a.text().compare(b.text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return Error("incompatible types for comparison");
}

// Writes one escaped tree into out_. Variables of all nested template calls share the stack vars_;
// root_ marks where the running template's own begin, so FindVar never sees a caller's variables,
// and each scope truncates vars_ back to its mark on exit.
class Exec {
 public:
  Exec(const SetData& set, std::string& out) : set_(set), out_(out) {}

  // Runs `tree` with dot bound as "$", then restores the caller's root_, tree_ and variables;
  // depth_ is left at depth for the caller to restore.
  Result<void> Run(const Tree& tree, const Value& dot, int depth) {
    // Depths 0 through 200 run; a call at depth 201 fails.
    if (depth > kMaxDepth)
      return Errorf("template: %s: exceeded maximum template depth", tree.name);
    const size_t mark = vars_.size();
    const size_t saved_root = root_;
    root_ = vars_.size();
    vars_.emplace_back("$", dot);
    const Tree* saved_tree = tree_;
    tree_ = &tree;
    depth_ = depth;
    auto r = List(tree.root, dot);
    tree_ = saved_tree;
    vars_.resize(mark);
    root_ = saved_root;
    return r;
  }

 private:
  Error Fail(int line, std::string_view what) const {
    return Errorf("template: %s:%d: executing %q: %s", tree_->file, line, tree_->name, what);
  }

  Result<void> List(const std::vector<Node>& list, const Value& dot) {
    for (const Node& n : list) {
      auto r = One(n, dot);
      if (!r.ok()) return r;
    }
    return Ok();
  }

  Result<void> One(const Node& n, const Value& dot) {
    switch (n.kind) {
      case Node::Kind::kText:
        out_ += n.text;
        return Ok();
      case Node::Kind::kAction: {
        // An action without declarations prints with the escaper the escape pass chose; with
        // declarations it only binds variables and writes nothing.
        if (n.pipe->decl.empty()) {
          Value tmp;
          auto v = PipeRef(*n.pipe, dot, tmp);
          if (!v.ok()) return v.error();
          // in_attr adds HTML escaping on top of the chosen escaper, as for a URL inside a quoted
          // attribute.
          detail::WriteEscaped(out_, **v, n.esc, n.in_attr);
          return Ok();
        }
        auto v = Pipe(*n.pipe, dot);
        if (!v.ok()) return v.error();
        return Ok();
      }
      case Node::Kind::kTemplate: {
        // The escape pass renamed calls in a non-default context to "name$key", so this finds that
        // specialization.
        auto it = set_.templates.find(n.text);
        if (it == set_.templates.end()) return Fail(n.line, Sprintf("no such template %q", n.text));
        // Without a pipeline the callee's dot is a default Value, not the caller's dot.
        Value arg;
        if (n.pipe) {
          auto v = Pipe(*n.pipe, dot);
          if (!v.ok()) return v.error();
          arg = std::move(*v);
        }
        // Run overwrites depth_, so it is put back for the rest of this template.
        const int depth = depth_;
        auto r = Run(it->second.tree, arg, depth + 1);
        depth_ = depth;
        return r;
      }
      case Node::Kind::kIf:
        // Without declarations the condition is read through PipeRef, so no copy is made just to
        // test truth; the pointer and tmp end before the branch runs.
        if (n.pipe->decl.empty()) {
          bool truth = false;
          {
            Value tmp;
            auto v = PipeRef(*n.pipe, dot, tmp);
            if (!v.ok()) return v.error();
            truth = (*v)->Truth();
          }
          const size_t mark = vars_.size();
          auto r = List(truth ? n.list : n.else_list, dot);
          vars_.resize(mark);
          return r;
        }
        // An if with declarations takes the with path, which binds them; only with changes dot.
        [[fallthrough]];
      case Node::Kind::kWith: {
        // The mark precedes Pipe, so the pipeline's own declarations end with the block.
        const size_t mark = vars_.size();
        auto v = Pipe(*n.pipe, dot);
        if (!v.ok()) return v.error();
        Result<void> r;
        if (v->Truth()) {
          r = List(n.list, n.kind == Node::Kind::kWith ? *v : dot);
        } else {
          r = List(n.else_list, dot);
        }
        vars_.resize(mark);
        return r;
      }
      case Node::Kind::kRange:
        return Range(n, dot);
    }
    return Ok();
  }

  // Lists give indexes from 0 as keys, maps their keys in map order; the body runs with each
  // element as dot. One declaration binds the element, two bind key and element.
  Result<void> Range(const Node& n, const Value& dot) {
    const size_t mark = vars_.size();
    // The range pipeline's own declarations bind per element, not to its value.
    const std::vector<std::string>& decl = n.pipe->decl;
    auto v = Pipe(*n.pipe, dot, /*bind=*/false);
    if (!v.ok()) return v.error();
    auto each = [&](const Value& key, const Value& elem) -> Result<void> {
      // Each element starts from the mark, dropping the previous element's bindings and anything
      // the body declared.
      vars_.resize(mark);
      if (decl.size() == 1) vars_.emplace_back(decl[0], elem);
      if (decl.size() == 2) {
        vars_.emplace_back(decl[0], key);
        vars_.emplace_back(decl[1], elem);
      }
      return List(n.list, elem);
    };
    bool any = false;
    Result<void> r;
    if (v->kind() == Value::Kind::kList) {
      int64_t i = 0;
      for (const Value& e : v->list()) {
        any = true;
        r = each(Value(i++), e);
        if (!r.ok()) break;
      }
    } else if (v->kind() == Value::Kind::kMap) {
      for (const auto& [k, e] : v->map()) {
        any = true;
        r = each(Value(k), e);
        if (!r.ok()) break;
      }
    } else if (!v->is_null()) {
      r = Fail(n.line, Sprintf("range can't iterate over %s", v->ToString()));
    }
    vars_.resize(mark);
    if (!r.ok()) return r;
    // The else branch runs with the outer dot when nothing was iterated, including an empty list
    // or map.
    if (!any) return List(n.else_list, dot);
    return Ok();
  }

  // "$" is always the running template's root entry; other names are searched newest first down to
  // root_, so later declarations shadow earlier ones. The pointer dangles once vars_ grows.
  Value* FindVar(std::string_view name) {
    if (name == "$") return &vars_[root_].second;
    for (size_t i = vars_.size(); i > root_; --i) {
      if (vars_[i - 1].first == name) return &vars_[i - 1].second;
    }
    return nullptr;
  }

  // A pipeline without declarations, as a pointer into dot, a variable, the tree or `tmp`.
  // The pointer is good until the next variable is declared.
  Result<const Value*> PipeRef(const Pipeline& p, const Value& dot, Value& tmp) {
    // A single operand that is not a function is referred to without copying; anything else is
    // computed into tmp.
    if (p.cmds.size() == 1 && p.cmds[0].args[0].kind != Arg::Kind::kFunc) {
      return Ref(p.cmds[0].args[0], dot, tmp, p.line);
    }
    auto v = Pipe(p, dot);
    if (!v.ok()) return v.error();
    tmp = std::move(*v);
    return &tmp;
  }

  // Commands run left to right, each result passed to the next as its last argument. Every
  // declared name then gets the final value, overwriting an existing variable when assigning or
  // pushing a new one; bind=false leaves binding to Range.
  Result<Value> Pipe(const Pipeline& p, const Value& dot, bool bind = true) {
    Value v;
    bool have = false;
    for (const Command& c : p.cmds) {
      auto r = Cmd(c, dot, have ? &v : nullptr, p.line);
      if (!r.ok()) return r.error();
      v = std::move(*r);
      have = true;
    }
    for (const std::string& name : p.decl) {
      if (!bind) break;
      if (p.assign) {
        if (Value* var = FindVar(name)) *var = v;
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  // Walks the chain by reference: nothing is copied.
  Result<const Value*> Chain(const Value* v, const std::vector<std::string>& fields, int line) {
    static const Value kNull;
    for (const std::string& f : fields) {
      // A null midway yields null instead of an error: .A.B with no A gives null, as does a
      // missing key.
      if (v->is_null()) return &kNull;
      if (v->kind() != Value::Kind::kMap) {
        return Fail(line, Sprintf("can't evaluate field %s in type %s", f, v->KindName()));
      }
      const Value* next = v->Find(f);
      v = next ? next : &kNull;
    }
    return v;
  }

  // An operand as a pointer into dot, a variable, the tree or `tmp`, which keeps what had
  // to be computed. The pointer is good until the next variable is declared.
  Result<const Value*> Ref(const Arg& a, const Value& dot, Value& tmp, int line) {
    switch (a.kind) {
      case Arg::Kind::kDot:
        return &dot;
      case Arg::Kind::kField:
        return Chain(&dot, a.fields, line);
      case Arg::Kind::kVar: {
        Value* var = FindVar(a.name);
        if (!var) return Fail(line, Sprintf("undefined variable %q", a.name));
        return Chain(var, a.fields, line);
      }
      case Arg::Kind::kLiteral:
        return &a.literal;
      case Arg::Kind::kPipe: {
        // A parenthesized pipeline's declarations end with it.
        const size_t mark = vars_.size();
        auto v = Pipe(*a.pipe, dot);
        vars_.resize(mark);
        if (!v.ok()) return v.error();
        tmp = std::move(*v);
        return Chain(&tmp, a.fields, line);
      }
      case Arg::Kind::kFunc: {
        // A function used as an operand is called with no arguments.
        auto v = Call(a, std::span<const Arg>(), dot, nullptr, line);
        if (!v.ok()) return v.error();
        tmp = std::move(*v);
        return &tmp;
      }
    }
    return &tmp;
  }

  // Returns an owned Value: tmp is moved out when it was filled, a literal is borrowed, anything
  // else is copied.
  Result<Value> Operand(const Arg& a, const Value& dot, int line) {
    Value tmp;
    auto r = Ref(a, dot, tmp, line);
    if (!r.ok()) return r.error();
    if (*r == &tmp) return tmp;
    // The set outlives the run: its literals need no share of their text.
    if (a.kind == Arg::Kind::kLiteral) return a.literal.Borrowed();
    return **r;
  }

  Result<Value> Cmd(const Command& c, const Value& dot, Value* piped, int line) {
    const Arg& head = c.args[0];
    // A head that is not a function evaluates to that operand.
    if (head.kind != Arg::Kind::kFunc) return Operand(head, dot, line);
    return Call(head, std::span<const Arg>(c.args).subspan(1), dot, piped, line);
  }

  // The evaluated arguments of one call; a few fit without an allocation.
  class Vals {
   public:
    // Up to six values live in inline_; more go to heap_.
    explicit Vals(size_t n) : n_(n) {
      if (n > kInline) heap_.resize(n);
    }
    Value& operator[](size_t i) { return data()[i]; }
    std::span<const Value> span() { return {data(), n_}; }

   private:
    static constexpr size_t kInline = 6;
    Value* data() { return n_ > kInline ? heap_.data() : inline_; }
    size_t n_;
    Value inline_[kInline];
    std::vector<Value> heap_;
  };

  // Arguments are evaluated left to right with the piped value last, stopping at the first error;
  // registered functions' errors are wrapped with the template position.
  Result<Value> Call(const Arg& fn, std::span<const Arg> args, const Value& dot, Value* piped,
                     int line) {
    // and / or evaluate only as far as they must.
    if (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr) {
      const size_t n = args.size() + (piped ? 1 : 0);
      if (n == 0)
        return Fail(line, Sprintf("wrong number of args for %s: want at least 1 got 0", fn.name));
      Value v;
      for (size_t i = 0; i < n; ++i) {
        if (i < args.size()) {
          auto r = Operand(args[i], dot, line);
          if (!r.ok()) return r;
          v = std::move(*r);
        } else {
          v = std::move(*piped);
        }
        // or returns the first true value, and the first false one; if none decides, the last
        // value is returned. Example: or .A "x" with .A empty gives "x".
        if (v.Truth() == (fn.builtin == Builtin::kOr)) return v;
      }
      return v;
    }
    Vals vals(args.size() + (piped ? 1 : 0));
    for (size_t i = 0; i < args.size(); ++i) {
      auto r = Operand(args[i], dot, line);
      if (!r.ok()) return r;
      vals[i] = std::move(*r);
    }
    if (piped) vals[args.size()] = std::move(*piped);
    if (fn.builtin != Builtin::kNone) return CallBuiltin(fn, vals.span(), line);
    auto r = (*fn.func)(vals.span());
    if (!r.ok()) {
      return Errorf("template: %s:%d: executing %q: error calling %s: %w", tree_->file, line,
                    tree_->name, fn.name, r.error());
    }
    return r;
  }

  Result<Value> CallBuiltin(const Arg& fn, std::span<const Value> v, int line) {
    auto want = [&](size_t n) -> Result<void> {
      if (v.size() == n) return Ok();
      return Fail(line,
                  Sprintf("wrong number of args for %s: want %d got %d", fn.name, n, v.size()));
    };
    auto wrap = [&](const Error& e) {
      return Fail(line, Sprintf("error calling %s: %s", fn.name, e.message()));
    };
    switch (fn.builtin) {
      case Builtin::kNot: {
        if (auto r = want(1); !r.ok()) return r.error();
        return Value(!v[0].Truth());
      }
      case Builtin::kEq:
      case Builtin::kNe: {
        // eq takes two or more values and is true when the first equals any later one; it stops at
        // the first match, so eq 3 3 "x" never compares "x". ne takes exactly two.
        if (v.size() < 2) return Fail(line, Sprintf("wrong number of args for %s", fn.name));
        if (fn.builtin == Builtin::kNe && v.size() != 2) return want(2).error();
        bool any = false;
        for (size_t i = 1; i < v.size() && !any; ++i) {
          auto e = Equal(v[0], v[i]);
          if (!e.ok()) return wrap(e.error());
          any = *e;
        }
        return Value(fn.builtin == Builtin::kEq ? any : !any);
      }
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        if (auto r = want(2); !r.ok()) return r.error();
        auto c = Compare(v[0], v[1]);
        if (!c.ok()) return wrap(c.error());
        switch (fn.builtin) {
          case Builtin::kLt:
            return Value(*c < 0);
          case Builtin::kLe:
            return Value(*c <= 0);
          case Builtin::kGt:
            return Value(*c > 0);
          default:
            return Value(*c >= 0);
        }
      }
      case Builtin::kLen: {
        if (auto r = want(1); !r.ok()) return r.error();
        if (v[0].is_stringlike()) return Value(static_cast<int64_t>(v[0].text().size()));
        if (v[0].kind() == Value::Kind::kList)
          return Value(static_cast<int64_t>(v[0].list().size()));
        if (v[0].kind() == Value::Kind::kMap) return Value(static_cast<int64_t>(v[0].map().size()));
        return wrap(Errorf("len of type %s", v[0].KindName()));
      }
      // Walks one key per further argument: a list needs an int within range, a map a string key,
      // where a missing key gives a default Value.
      case Builtin::kIndex: {
        if (v.empty()) return want(1).error();
        Value cur = v[0];
        for (size_t i = 1; i < v.size(); ++i) {
          const Value& key = v[i];
          if (cur.kind() == Value::Kind::kList) {
            if (key.kind() != Value::Kind::kInt)
              return wrap(Error("cannot index slice with non-integer"));
            const int64_t k = key.integer();
            if (k < 0 || k >= static_cast<int64_t>(cur.list().size())) {
              return wrap(Errorf("index out of range: %d", k));
            }
            cur = Value(cur.list()[static_cast<size_t>(k)]);
          } else if (cur.kind() == Value::Kind::kMap) {
            if (!key.is_stringlike()) return wrap(Error("map key must be a string"));
            const Value* e = cur.Find(key.text());
            cur = e ? *e : Value();
          } else {
            return wrap(Errorf("can't index item of type %s", cur.KindName()));
          }
        }
        return cur;
      }
      case Builtin::kPrintf: {
        if (v.empty() || !v[0].is_stringlike())
          return Fail(line, "printf: format must be a string");
        // texts is sized up front and never grows, so the string_views in args stay valid through
        // SprintfList; slot 0 is unused.
        std::vector<std::string> texts(v.size());
        std::vector<FmtArg> args;
        for (size_t i = 1; i < v.size(); ++i) {
          const Value& a = v[i];
          switch (a.kind()) {
            case Value::Kind::kNull:
              args.emplace_back(nullptr);
              break;
            case Value::Kind::kBool:
              args.emplace_back(a.boolean());
              break;
            case Value::Kind::kInt:
              args.emplace_back(a.integer());
              break;
            case Value::Kind::kDouble:
              args.emplace_back(a.real());
              break;
            default:
              texts[i] = a.is_stringlike() ? a.text() : a.ToString();
              args.emplace_back(std::string_view(texts[i]));
          }
        }
        return Value(SprintfList(v[0].text(), args));
      }
      default:
        // Any other builtin yields a default Value.
        return Value();
    }
  }

  const SetData& set_;
  std::string& out_;
  // The tree being run, used for error messages; Run saves and restores it.
  const Tree* tree_ = nullptr;
  int depth_ = 0;
  size_t root_ = 0;  // where the current template's variables begin
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

// Refuses a template whose end context the escape pass found not to be the default one, then runs
// it into a buffer reserved from this thread's size hint.
Result<std::string> Set::Execute(std::string_view name, const Value& data) const {
  auto it = data_->templates.find(name);
  if (it == data_->templates.end()) return Errorf("template: %q is undefined", name);
  if (!it->second.ends_in_text) {
    return Errorf("template: %s: %q ends in a non-text context", it->second.tree.file, name);
  }
  // Pages come out much the same size each time: one buffer of about that size, grown
  // once at most.
  thread_local size_t size_hint = 4096;
  std::string out;
  out.reserve(size_hint);
  Exec exec(*data_, out);
  auto r = exec.Run(it->second.tree, data, 0);
  if (!r.ok()) return r.error();
  // The hint grows to an eighth above the largest page so far, counting only pages up to 1 MiB.
  // Example: an 8000-byte page raises 4096 to 9000.
  if (out.size() <= (size_t{1} << 20)) size_hint = std::max(size_hint, out.size() + out.size() / 8);
  return out;
}

bool Set::Has(std::string_view name) const {
  return data_->templates.find(name) != data_->templates.end();
}

// The function map is shared, so each built Set keeps it alive without a copy.
struct SetBuilder::Impl {
  std::shared_ptr<const FuncMap> funcs;
  detail::Trees trees;
};

SetBuilder::SetBuilder(FuncMap funcs) : impl_(std::make_unique<Impl>()) {
  impl_->funcs = std::make_shared<const FuncMap>(std::move(funcs));
}

SetBuilder::~SetBuilder() = default;

// Adds this text's templates to those parsed so far; file names them in error messages.
Result<void> SetBuilder::Parse(std::string_view file, std::string_view text) {
  return detail::ParseInto(impl_->trees, *impl_->funcs, file, text);
}

Result<void> SetBuilder::ParseFile(const std::string& path) {
  // Binary mode reads the bytes unchanged; errno is read right after the failing step.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("template: open %s: %s", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("template: read %s: %s", path, std::strerror(errno));
  return Parse(path, buf.str());
}

// Each call escapes all parsed trees into fresh SetData and leaves the builder's trees unchanged,
// so Build can run again after more Parse calls.
Result<std::shared_ptr<const Set>> SetBuilder::Build() const {
  auto data = std::make_shared<SetData>();
  data->funcs = impl_->funcs;
  auto r = detail::EscapeAll(impl_->trees, *data);
  if (!r.ok()) return r.error();
  return std::make_shared<const Set>(std::move(data));
}

// Stops at the first file that fails to open, read or parse.
Result<std::shared_ptr<const Set>> ParseFiles(FuncMap funcs, std::span<const std::string> paths) {
  SetBuilder builder(std::move(funcs));
  for (const std::string& p : paths) {
    auto r = builder.ParseFile(p);
    if (!r.ok()) return r.error();
  }
  return builder.Build();
}

}  // namespace vorkel::platform::tmpl
