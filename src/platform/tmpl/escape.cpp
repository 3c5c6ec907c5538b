// The escape pass: walks every template, from each context it is entered in, and fixes the
// escaping of each action.
#include <vector>

#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl::detail {
namespace {

using C = Context;

// Joins the end contexts of two branches, or fails.
Result<C> Join(C a, C b) {
  if (a == b) return a;
  auto settle = [](C& c) {
    if (c.state == C::kAttrName || c.state == C::kAfterName) {
      c.state = C::kTag;
      c.attr = C::kPlainAttr;
    }
  };
  settle(a);
  settle(b);
  // JS code reached two ways: a "/" or "-->" that depends on the way is refused later.
  if (a.slash != b.slash) a.slash = b.slash = C::kSlashUnknown;
  if (a.line != b.line) a.line = b.line = C::kLineUnknown;
  a.ref_open = b.ref_open = a.ref_open || b.ref_open;
  if (a.state == C::kAttrValue && b.state == C::kAttrValue && a.url != b.url) {
    // Query escaping is safe anywhere in a URL; otherwise keep the scheme check.
    const C::URLPart url =
        (a.url == C::kURLQuery || b.url == C::kURLQuery) ? C::kURLQuery : C::kURLStart;
    a.url = b.url = url;
  }
  if (a == b) return a;
  return Error("branches end in different contexts");
}

class EscapePass {
 public:
  EscapePass(const Trees& trees, SetData& out) : trees_(trees), out_(out) {}

  Result<void> Run() {
    for (const auto& [name, tree] : trees_) {
      auto r = Template(name, C{}, tree.file, 0);
      if (!r.ok()) return r.error();
    }
    return Ok();
  }

 private:
  static Error Fail(const std::string& file, int line, std::string_view what) {
    return Errorf("template: %s:%d: %s", file, line, what);
  }

  // Escapes template `name` entered in context `c`, once per pair; returns its end context.
  // A template reached again while it is being escaped is assumed to end in the context
  // assumed for it; when its body ends elsewhere it is escaped again from that end, until
  // the two agree.
  Result<C> Template(const std::string& name, const C& c, const std::string& file, int line) {
    const std::string key = c == C{} ? name : name + "$" + c.Key();
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    auto t = trees_.find(name);
    if (t == trees_.end()) return Fail(file, line, Sprintf("no such template %q", name));
    if (auto it = busy_.find(key); it != busy_.end()) {
      if (!it->second.used) it->second = Busy{it->second.assumed, true, file, line};
      return it->second.assumed;
    }
    C assumed = c;
    for (int pass = 0;; ++pass) {
      const size_t mark = journal_.size();
      busy_[key] = Busy{assumed, false, "", 0};
      Tree copy{t->second.name, t->second.file, {}};
      auto end = List(t->second.root, c, copy.root, t->second);
      const Busy recursion = busy_[key];
      busy_.erase(key);
      if (!recursion.used || (end.ok() && *end == assumed)) {
        if (!end.ok()) return end.error();
        done_[key] = *end;
        journal_.push_back(key);
        out_.templates[key] = Escaped{std::move(copy), *end == C{}};
        return *end;
      }
      // What was escaped under the wrong assumption is escaped again.
      Rollback(mark);
      if (!end.ok() && pass == 0) return end.error();
      if (!end.ok() || pass == kMaxRecursionPasses) {
        return Fail(recursion.file, recursion.line,
                    Sprintf("cannot compute the end context of recursive template %q", name));
      }
      assumed = *end;
    }
  }

  void Rollback(size_t mark) {
    for (size_t i = mark; i < journal_.size(); ++i) {
      done_.erase(journal_[i]);
      out_.templates.erase(journal_[i]);
    }
    journal_.resize(mark);
  }

  Result<C> List(const std::vector<Node>& in, C c, std::vector<Node>& out, const Tree& tree) {
    for (const Node& node : in) {
      auto r = One(node, c, out, tree);
      if (!r.ok()) return r.error();
      c = *r;
    }
    return c;
  }

  Result<C> One(const Node& node, C c, std::vector<Node>& out, const Tree& tree) {
    switch (node.kind) {
      case Node::Kind::kText: {
        auto r = Follow(c, node.text);
        if (!r.ok()) return Fail(tree.file, node.line, r.error().message());
        out.push_back(node);
        return *r;
      }
      case Node::Kind::kAction: {
        Node n = node;
        if (node.pipe->decl.empty()) {
          auto esc = EscFor(c);
          if (!esc.ok()) return Fail(tree.file, node.line, esc.error().message());
          n.esc = *esc;
          n.in_attr = c.state == C::kAttrValue;
        }
        out.push_back(std::move(n));
        return n.esc == Esc::kNone ? c : AfterAction(c);
      }
      case Node::Kind::kTemplate: {
        Node n = node;
        auto end = Template(node.text, c, tree.file, node.line);
        if (!end.ok()) return end.error();
        if (!(c == C{})) n.text = node.text + "$" + c.Key();
        out.push_back(std::move(n));
        return *end;
      }
      default:
        return Control(node, c, out, tree);
    }
  }

  Result<C> Control(const Node& node, C c, std::vector<Node>& out, const Tree& tree) {
    Node n = node;
    n.list.clear();
    n.else_list.clear();
    C start = c;
    C body_end;
    for (int pass = 0;; ++pass) {
      n.list.clear();
      auto a = List(node.list, start, n.list, tree);
      if (!a.ok()) return a.error();
      body_end = *a;
      if (node.kind != Node::Kind::kRange || body_end == start) break;
      // A loop body runs again from where it ended: escape it from the joined context.
      auto j = Join(start, body_end);
      if (!j.ok() || pass == 2) {
        return Fail(tree.file, node.line, "range body ends in a different context");
      }
      if (*j == start) break;
      start = *j;
    }
    auto b = List(node.else_list, c, n.else_list, tree);
    if (!b.ok()) return b.error();
    auto end = Join(body_end, *b);
    if (!end.ok()) {
      return Fail(tree.file, node.line,
                  Sprintf("{{%s}} branches end in different contexts",
                          node.kind == Node::Kind::kIf     ? "if"
                          : node.kind == Node::Kind::kWith ? "with"
                                                           : "range"));
    }
    out.push_back(std::move(n));
    return *end;
  }

  // A template being escaped: the end context its recursive calls assume, and the first
  // such call, once there is one.
  struct Busy {
    C assumed;
    bool used = false;
    std::string file;
    int line = 0;
  };

  // Enough for any template whose recursion ends in a context of its own.
  static constexpr int kMaxRecursionPasses = 4;

  const Trees& trees_;
  SetData& out_;
  std::map<std::string, C> done_;
  std::vector<std::string> journal_;  // keys of done_ in the order they were added
  std::map<std::string, Busy> busy_;
};

}  // namespace

Result<void> EscapeAll(const Trees& trees, SetData& out) { return EscapePass(trees, out).Run(); }

}  // namespace vorkel::platform::tmpl::detail
