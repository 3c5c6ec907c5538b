// Parsing of template files into trees.
#include <charconv>
#include <cstdlib>

#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl::detail {
namespace {

// Empty text counts as blank; only space, tab, CR and LF are blank bytes.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// ParseOperand looks up builtins before the FuncMap, so a user function named like one of these is
// never reached.
Builtin BuiltinByName(std::string_view name) {
  static const std::map<std::string_view, Builtin> kBuiltins = {
      {"eq", Builtin::kEq},   {"ne", Builtin::kNe},       {"lt", Builtin::kLt},
      {"le", Builtin::kLe},   {"gt", Builtin::kGt},       {"ge", Builtin::kGe},
      {"and", Builtin::kAnd}, {"or", Builtin::kOr},       {"not", Builtin::kNot},
      {"len", Builtin::kLen}, {"index", Builtin::kIndex}, {"printf", Builtin::kPrintf}};
  auto it = kBuiltins.find(name);
  return it == kBuiltins.end() ? Builtin::kNone : it->second;
}

// These words cannot name a function in an operand; true, false and nil are handled before this
// check.
bool IsKeyword(std::string_view s) {
  return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" ||
         s == "template" || s == "block";
}

// Recursive descent over the token vector with one cursor, pos_. vars_ is a stack of variable
// names in scope, which ParseControl and block bodies trim back after use. Definitions collect in
// pending_ until Run has parsed the whole file.
class Parser {
 public:
  Parser(Trees& trees, const FuncMap& funcs, std::string_view file, std::vector<Token> tokens)
      : trees_(trees), funcs_(funcs), file_(file), toks_(std::move(tokens)) {}

  // Alternates define clauses with runs of body nodes, resetting the variable scope to "$" for
  // each run. ParseList stops at a top-level define with pos_ back on "{{", so this loop sees it.
  // The file's own tree, keyed by the file name, is stored only if some node is more than blank
  // text, so a file of defines and whitespace adds only its definitions.
  Result<void> Run() {
    std::vector<Node> top;
    bool content = false;
    while (Peek().kind != Token::kEOF) {
      if (Peek().kind == Token::kLeft && Peek(1).kind == Token::kIdent &&
          Peek(1).text == "define") {
        pos_ += 2;
        auto r = ParseDefine();
        if (!r.ok()) return r;
        continue;
      }
      vars_ = {"$"};
      End end;
      auto list = ParseList(end, /*top=*/true);
      if (!list.ok()) return list.error();
      for (Node& n : *list) {
        if (n.kind != Node::Kind::kText || !IsBlank(n.text)) content = true;
        top.push_back(std::move(n));
      }
    }
    if (content) {
      for (const auto& [name, tree] : pending_) trees_[name] = tree;
      trees_[file_] = Tree{file_, file_, std::move(top)};
      return Ok();
    }
    for (const auto& [name, tree] : pending_) trees_[name] = tree;
    return Ok();
  }

 private:
  enum class End { kEOF, kEnd, kElse, kDefine };

  // Clamps to the last token, the EOF that Lex always appends, so lookahead past the end reads
  // EOF.
  const Token& Peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  // Never moves past the final EOF, so a parser that over-reads keeps seeing EOF instead of
  // running off the vector.
  const Token& Next() {
    const Token& t = Peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }

  Error Fail(int line, std::string_view what) const {
    return Errorf("template: %s:%d: %s", file_, line, what);
  }

  // Consumes the token whether or not it matches.
  Result<void> Expect(Token::Kind kind, std::string_view context) {
    const Token& t = Next();
    if (t.kind != kind) return Fail(t.line, Sprintf("unexpected %s in %s", Describe(t), context));
    return Ok();
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Token::kRight:
        return "\"}}\"";
      case Token::kEOF:
        return "EOF";
      case Token::kLeft:
        return "\"{{\"";
      case Token::kString:
        return Sprintf("%q", t.text);
      case Token::kField:
        return "field";
      default:
        return Sprintf("%q", t.text);
    }
  }

  // Called with pos_ just past "{{define". The body gets a fresh scope and must close with
  // {{end}}; a later define of the same name in this file replaces this one in pending_.
  Result<void> ParseDefine() {
    const Token& name = Next();
    if (name.kind != Token::kString) return Fail(name.line, "define: name must be a string");
    std::string n = name.text;
    auto r = Expect(Token::kRight, "define clause");
    if (!r.ok()) return r;
    vars_ = {"$"};
    End end;
    auto list = ParseList(end, false);
    if (!list.ok()) return list.error();
    if (end != End::kEnd) return Fail(Peek().line, "unexpected EOF in define");
    pending_[n] = Tree{n, file_, std::move(*list)};
    return Ok();
  }

  // Parses nodes up to {{end}}, {{else …}} or EOF; on kElse the position is just past
  // the "else" keyword.
  Result<std::vector<Node>> ParseList(End& end, bool top) {
    std::vector<Node> list;
    while (true) {
      const Token& t = Peek();
      if (t.kind == Token::kEOF) {
        end = End::kEOF;
        return list;
      }
      if (t.kind == Token::kText) {
        // Text split only by a comment is one run, as the browser reads it.
        if (!list.empty() && list.back().kind == Node::Kind::kText) {
          list.back().text += t.text;
          Next();
          continue;
        }
        Node n;
        n.kind = Node::Kind::kText;
        n.line = t.line;
        n.text = t.text;
        list.push_back(std::move(n));
        Next();
        continue;
      }
      Next();  // "{{"
      const Token& kw = Peek();
      // A non-identifier gives an empty word, which matches none of the keywords below.
      const std::string word = kw.kind == Token::kIdent ? kw.text : "";
      if (word == "end" || word == "else") {
        if (top) return Fail(kw.line, Sprintf("unexpected {{%s}}", word));
        Next();
        if (word == "end") {
          auto r = Expect(Token::kRight, "end");
          if (!r.ok()) return r.error();
          end = End::kEnd;
        } else {
          end = End::kElse;
        }
        return list;
      }
      if (word == "define") {
        if (top) {
          // Steps back over the "{{" taken above, leaving Run on Left, "define".
          --pos_;  // let the caller see "{{define"
          end = End::kDefine;
          return list;
        }
        return Fail(kw.line, "unexpected define inside a template");
      }
      auto node = ParseAction();
      if (!node.ok()) return node.error();
      list.push_back(std::move(*node));
    }
  }

  // Parses what follows "{{" for anything but end/else/define.
  Result<Node> ParseAction() {
    const Token& kw = Peek();
    const int line = kw.line;
    if (kw.kind == Token::kIdent) {
      if (kw.text == "if" || kw.text == "with" || kw.text == "range") {
        const std::string word = kw.text;
        Next();
        return ParseControl(word, line);
      }
      if (kw.text == "template" || kw.text == "block") return ParseTemplate();
    }
    Node n;
    n.kind = Node::Kind::kAction;
    n.line = line;
    auto pipe = ParsePipeline(true, 1, Token::kRight);
    if (!pipe.ok()) return pipe.error();
    n.pipe = std::move(*pipe);
    return n;
  }

  // range allows two declared names ({{range $i, $v := .L}}); if and with allow one. Names from
  // the pipeline stay visible in the body and the else branch, names declared inside the body are
  // dropped before else, and all are dropped on return. For {{else if}}, the nested if's own
  // ParseList takes the shared {{end}}.
  Result<Node> ParseControl(const std::string& word, int line) {
    Node n;
    n.kind = word == "if"     ? Node::Kind::kIf
             : word == "with" ? Node::Kind::kWith
                              : Node::Kind::kRange;
    n.line = line;
    const size_t mark = vars_.size();
    auto pipe = ParsePipeline(true, word == "range" ? 2 : 1, Token::kRight);
    if (!pipe.ok()) return pipe.error();
    n.pipe = std::move(*pipe);
    const size_t body_mark = vars_.size();
    End end;
    auto list = ParseList(end, false);
    if (!list.ok()) return list.error();
    n.list = std::move(*list);
    vars_.resize(body_mark);
    if (end == End::kElse) {
      if (word == "if" && Peek().kind == Token::kIdent && Peek().text == "if") {
        // {{else if …}} nests an if that shares this one's {{end}}.
        const int else_line = Next().line;
        auto nested = ParseControl("if", else_line);
        if (!nested.ok()) return nested.error();
        n.else_list.push_back(std::move(*nested));
      } else {
        auto r = Expect(Token::kRight, "else");
        if (!r.ok()) return r.error();
        auto else_list = ParseList(end, false);
        if (!else_list.ok()) return else_list.error();
        // A second plain {{else}} in the same control is rejected.
        if (end == End::kElse) return Fail(Peek().line, "expected end; found else");
        n.else_list = std::move(*else_list);
      }
    }
    if (end == End::kEOF) return Fail(Peek().line, Sprintf("unexpected EOF in %s", word));
    vars_.resize(mark);
    return n;
  }

  // {{template "n"}} may omit its pipeline. {{block "n" p}} needs one and also defines "n" from
  // its body, parsed in a fresh scope that is swapped back afterwards. If a define and a block in
  // one file share a name, the later one wins in pending_.
  Result<Node> ParseTemplate() {
    const Token& kw = Next();
    const bool block = kw.text == "block";
    Node n;
    n.kind = Node::Kind::kTemplate;
    n.line = kw.line;
    const Token& name = Next();
    if (name.kind != Token::kString)
      return Fail(name.line, Sprintf("%s: name must be a string", kw.text));
    n.text = name.text;
    if (Peek().kind != Token::kRight) {
      auto pipe = ParsePipeline(false, 0, Token::kRight);
      if (!pipe.ok()) return pipe.error();
      n.pipe = std::move(*pipe);
    } else {
      Next();
      if (block) return Fail(n.line, "block: missing pipeline");
    }
    if (block) {
      const auto saved = vars_;
      vars_ = {"$"};
      End end;
      auto list = ParseList(end, false);
      if (!list.ok()) return list.error();
      if (end != End::kEnd) return Fail(Peek().line, "unexpected EOF in block");
      vars_ = saved;
      pending_[n.text] = Tree{n.text, file_, std::move(*list)};
    }
    return n;
  }

  // Parses a pipeline up to and including `close` ("}}" or ")").
  Result<std::shared_ptr<const Pipeline>> ParsePipeline(bool allow_decl, size_t max_decl,
                                                        Token::Kind close) {
    auto pipe = std::make_shared<Pipeline>();
    pipe->line = Peek().line;
    std::vector<std::string> declared;
    if (allow_decl && Peek().kind == Token::kVar && Peek().fields.empty()) {
      size_t k = 0;
      std::vector<std::string> names;
      while (Peek(k).kind == Token::kVar && Peek(k).fields.empty()) {
        names.push_back(Peek(k).text);
        if (Peek(k + 1).kind != Token::kComma) break;
        k += 2;
      }
      const Token::Kind op = Peek(k + 1).kind;
      if (op == Token::kDeclare || op == Token::kAssign) {
        if (names.size() > max_decl) return Fail(pipe->line, "too many declarations in command");
        pipe->assign = op == Token::kAssign;
        // Assignment targets must already be in scope. Declared names are added only after the
        // whole pipeline, so "$x := $x" fails unless an outer $x exists.
        for (const std::string& v : names) {
          if (pipe->assign && !Known(v))
            return Fail(pipe->line, Sprintf("undefined variable %q", v));
        }
        pipe->decl = names;
        pos_ += k + 2;
        if (!pipe->assign) declared = names;
      }
    }
    while (true) {
      Command cmd;
      while (Peek().kind != Token::kPipe && Peek().kind != close) {
        auto arg = ParseOperand();
        if (!arg.ok()) return arg.error();
        cmd.args.push_back(std::move(*arg));
      }
      if (cmd.args.empty()) return Fail(Peek().line, "missing value for command");
      // Only a function may take arguments, and every stage after the first must start with a
      // function.
      if (cmd.args.size() > 1 && cmd.args[0].kind != Arg::Kind::kFunc) {
        return Fail(pipe->line, "can't give argument to non-function");
      }
      if (!pipe->cmds.empty() && cmd.args[0].kind != Arg::Kind::kFunc) {
        return Fail(pipe->line, "non-function in a later pipeline stage");
      }
      pipe->cmds.push_back(std::move(cmd));
      // Consumes either the "|" that starts the next stage or the closing token.
      if (Next().kind == close) break;
    }
    for (const std::string& v : declared) vars_.push_back(v);
    return std::shared_ptr<const Pipeline>(std::move(pipe));
  }

  // Linear scan; a shadowing name is found just the same as the outer one.
  bool Known(const std::string& v) const {
    for (const std::string& x : vars_) {
      if (x == v) return true;
    }
    return false;
  }

  // Fields, variables and functions return at once: a variable already carries its lexer chain,
  // and none of them take a following chain. Dot, strings, numbers, parentheses and true/false/nil
  // fall through to the adjacent-chain check below. nil leaves literal at its default Value.
  Result<Arg> ParseOperand() {
    const Token& t = Next();
    Arg a;
    switch (t.kind) {
      case Token::kDot:
        a.kind = Arg::Kind::kDot;
        break;
      case Token::kField:
        a.kind = Arg::Kind::kField;
        a.fields = t.fields;
        return a;
      case Token::kVar:
        if (!Known(t.text)) return Fail(t.line, Sprintf("undefined variable %q", t.text));
        a.kind = Arg::Kind::kVar;
        a.name = t.text;
        a.fields = t.fields;
        return a;
      case Token::kString:
        a.kind = Arg::Kind::kLiteral;
        a.literal = Value(t.text);
        break;
      case Token::kNumber: {
        auto v = ParseNumber(t);
        if (!v.ok()) return v.error();
        a.kind = Arg::Kind::kLiteral;
        a.literal = *v;
        break;
      }
      case Token::kLParen: {
        auto pipe = ParsePipeline(false, 0, Token::kRParen);
        if (!pipe.ok()) return pipe.error();
        a.kind = Arg::Kind::kPipe;
        a.pipe = std::move(*pipe);
        break;
      }
      case Token::kIdent:
        if (t.text == "true" || t.text == "false") {
          a.kind = Arg::Kind::kLiteral;
          a.literal = Value(t.text == "true");
          break;
        }
        if (t.text == "nil") {
          a.kind = Arg::Kind::kLiteral;
          break;
        }
        if (IsKeyword(t.text)) return Fail(t.line, Sprintf("unexpected <%s> in command", t.text));
        a.kind = Arg::Kind::kFunc;
        a.name = t.text;
        a.builtin = BuiltinByName(t.text);
        if (a.builtin == Builtin::kNone) {
          auto it = funcs_.find(t.text);
          if (it == funcs_.end()) return Fail(t.line, Sprintf("function %q not defined", t.text));
          // The Arg keeps a pointer into funcs_, so the map must outlive the parsed trees.
          a.func = &it->second;
        }
        return a;
      default:
        return Fail(t.line, Sprintf("unexpected %s in operand", Describe(t)));
    }
    // A chain may follow a dot, a literal or a parenthesised pipeline: (index .M "k").Name
    if (Peek().kind == Token::kField && Peek().adjacent) {
      // Only an adjacent field counts: "(x).A" takes the chain, while "(x) .A" leaves ".A" as the
      // next operand. A literal cannot take a chain.
      if (a.kind == Arg::Kind::kLiteral) return Fail(t.line, "unexpected field after a literal");
      const Token& f = Next();
      if (a.kind == Arg::Kind::kDot) {
        a.kind = Arg::Kind::kField;
      }
      a.fields = f.fields;
    }
    return a;
  }

  // Integers are tried first, in base 10 or, after "0x", base 16, and the sign is applied
  // afterwards: "-0x10" gives -16. Otherwise strtod reads a decimal token whole, so "1.5", "1e3"
  // and an integer too large for int64 become doubles. A hex token that is not a plain integer is
  // an error.
  Result<Value> ParseNumber(const Token& t) const {
    const std::string& s = t.text;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    bool neg = false;
    if (*b == '-' || *b == '+') neg = *b++ == '-';
    int base = 10;
    if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
      base = 16;
      b += 2;
    }
    int64_t i = 0;
    auto r = std::from_chars(b, e, i, base);
    if (r.ptr == e && r.ec == std::errc()) return Value(neg ? -i : i);
    if (base == 10) {
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size()) return Value(d);
    }
    return Fail(t.line, Sprintf("bad number syntax: %q", s));
  }

  Trees& trees_;
  const FuncMap& funcs_;
  std::string file_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  // Starts with the root variable "$", which Run and each define reset to.
  std::vector<std::string> vars_{"$"};
  // Definitions of this file, added to the namespace only when the whole file parses.
  std::map<std::string, Tree> pending_;
};

}  // namespace

// trees is written only at the end of a successful Run, so a file that fails to lex or parse
// leaves it unchanged.
Result<void> ParseInto(Trees& trees, const FuncMap& funcs, std::string_view file,
                       std::string_view text) {
  auto tokens = Lex(file, text);
  if (!tokens.ok()) return tokens.error();
  return Parser(trees, funcs, file, std::move(*tokens)).Run();
}

}  // namespace vorkel::platform::tmpl::detail
