// Internals of the template engine shared by its parser, escaper and executor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/tmpl.h"

namespace vorkel::platform::tmpl::detail {

enum class Builtin { kNone, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr, kNot, kLen, kIndex, kPrintf };

struct Pipeline;

// One operand of a command.
struct Arg {
  enum class Kind { kDot, kField, kVar, kFunc, kLiteral, kPipe };
  Kind kind = Kind::kDot;
  std::string name;                 // variable ("$x", "$") or function name
  std::vector<std::string> fields;  // field chain after the operand
  Value literal;
  std::shared_ptr<const Pipeline> pipe;  // kPipe
  Builtin builtin = Builtin::kNone;      // kFunc
  const Func* func = nullptr;            // kFunc, not built-in; owned by the set's FuncMap
};

struct Command {
  std::vector<Arg> args;
};

struct Pipeline {
  int line = 0;
  std::vector<std::string> decl;  // declared or assigned variables
  bool assign = false;            // `=` rather than `:=`
  std::vector<Command> cmds;
};

// How an output action's value is escaped; chosen by the escaper.
enum class Esc {
  kNone,  // not yet escaped
  kHTML,
  kRCDATA,
  kAttr,
  kURLFilter,
  kURLNormal,
  kURLQuery,
  kJSValue,
  kJSString,
  kJSRegexp,
  kCSS,
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kTemplate };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;  // kText: the text; kTemplate: the called name (escaped: derived key)
  std::shared_ptr<const Pipeline> pipe;
  std::vector<Node> list, else_list;
  Esc esc = Esc::kNone;
  bool in_attr = false;  // the escaped value is further escaped for a quoted attribute
};

struct Tree {
  std::string name, file;
  std::vector<Node> root;
};

using Trees = std::map<std::string, Tree, std::less<>>;

// The state of the HTML around a point of a template.
struct Context {
  enum State : uint8_t {
    kText,
    kRCDATA,
    kTagName,
    kTag,
    kAttrName,
    kAfterName,
    kBeforeValue,
    kAttrValue,
    kScript,
    kStyle,
    kComment,
  };
  enum Element : uint8_t { kNoElement, kScriptEl, kStyleEl, kTitleEl, kTextareaEl };
  enum Attr : uint8_t { kPlainAttr, kURLAttr, kScriptAttr, kStyleAttr };
  enum Delim : uint8_t { kNoDelim, kDouble, kSingle, kSpace };
  enum URLPart : uint8_t { kURLStart, kURLPath, kURLQuery };
  enum JS : uint8_t {
    kJSCode,
    kJSDq,
    kJSSq,
    kJSTemplate,
    kJSTemplateExpr,  // inside ${…} of a template literal
    kJSRegexp,
    kJSRegexpClass,  // inside […] of a regular expression
    kJSLineComment,
    kJSBlockComment,
  };
  // What a "/" in JS code starts, decided by the token before it.
  enum Slash : uint8_t { kSlashRegexp, kSlashDiv, kSlashUnknown };
  // Whether JS code is at the start of a line, where "-->" opens a comment.
  enum Line : uint8_t { kLineStart, kLineMid, kLineUnknown };
  // Where the HTML parser is inside a script element: after "<!--" a "<script" tag makes
  // the next "</script>" part of the text.
  enum ScriptData : uint8_t { kScriptPlain, kScriptEscaped, kScriptDoubleEscaped };

  State state = kText;
  Element element = kNoElement;
  Attr attr = kPlainAttr;
  Delim delim = kNoDelim;
  URLPart url = kURLStart;
  JS js = kJSCode;
  Slash slash = kSlashRegexp;
  Line line = kLineStart;
  ScriptData script_data = kScriptPlain;
  // The attribute value so far ends in "&" and what may still become a character reference.
  bool ref_open = false;

  bool operator==(const Context&) const = default;
  // A short stable key for naming a template escaped from this context.
  std::string Key() const;
};

// Follows `text` from context `c`. Fails with a message (no file/line) when the text
// continues a tag or attribute name that an action or branch split.
Result<Context> Follow(Context c, std::string_view text);

// Follows `s` through JS from the JS state of `c` (js, slash, line). Fails with a message
// where the state cannot be told.
Result<void> TrackJS(Context& c, std::string_view s);

// The escaping for an action in context `c`, or an error message.
Result<Esc> EscFor(const Context& c);

// The context after an output action in `c`: a value in JS code is an operand.
Context AfterAction(Context c);

// Writes `v` escaped by `esc` (then for an attribute when `in_attr`) onto `out`.
void WriteEscaped(std::string& out, const Value& v, Esc esc, bool in_attr);

// A token of a template file: a run of text, or one element of an action.
struct Token {
  enum Kind {
    kText,
    kLeft,
    kRight,
    kIdent,
    kField,
    kVar,
    kDot,
    kString,
    kNumber,
    kLParen,
    kRParen,
    kPipe,
    kDeclare,
    kAssign,
    kComma,
    kEOF,
  };
  Kind kind = kEOF;
  int line = 0;
  std::string text;                 // text, identifier, variable, string value, number
  std::vector<std::string> fields;  // kField / kVar chain
  bool adjacent = false;            // no blank before it
};

// Splits `text` into tokens; errors name `file` and the line.
Result<std::vector<Token>> Lex(std::string_view file, std::string_view text);

// Parses one file into `trees`.
Result<void> ParseInto(Trees& trees, const FuncMap& funcs, std::string_view file,
                       std::string_view text);

struct Escaped {
  Tree tree;
  bool ends_in_text = true;
};

struct SetData {
  std::shared_ptr<const FuncMap> funcs;
  std::map<std::string, Escaped, std::less<>> templates;  // by name or derived key
};

// Escapes all trees into `out`.
Result<void> EscapeAll(const Trees& trees, SetData& out);

// `s` with every invalid UTF-8 byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into a code point and its length; -1 (length 1) for
// an invalid byte.
int32_t NextRune(std::string_view s, size_t i, size_t& len);

}  // namespace vorkel::platform::tmpl::detail
