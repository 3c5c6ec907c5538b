/*
 * Routes requests to handlers by method and path pattern. Handle parses each pattern into a Route
 * and threads it into a per-method trie of Nodes: literal segments are keyed by their decoded
 * text, and each node has at most one wildcard child. Impl owns both the Routes and the trie, and
 * the nodes point at the Routes. ServeHTTP cleans the path and tries the request method, then GET
 * for HEAD, then the method-less tree. It redirects to a slash-ended or cleaned path when needed,
 * and otherwise answers 404 or 405 with an Allow list. Wildcard values reach the handler as path
 * values.
 */
#include "platform/http/mux.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/http/url_internal.h"

namespace vorkel::platform::http {
namespace {

struct Route {
  std::string text;                 // The pattern as registered.
  std::string method;               // "" for any method.
  std::vector<std::string> names;   // Wildcard names, left to right.
  bool subtree = false;
  size_t slashes = 0;               // "/" count of the pattern's path.
  Handler handler;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>> literals;  // By decoded segment.
  std::unique_ptr<Node> wildcard;
  const Route* exact = nullptr;    // A pattern ending at this node.
  const Route* subtree = nullptr;  // A pattern ending in "/" after this node.
};

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

bool IsMethodToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) !=
                                     std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Splits after the leading "/": "/a/b/" gives "a", "b", "" and "/" gives one empty segment. A
// trailing empty segment marks a slash-ended path.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // Leading "/".
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

// A segment that does not unescape is matched by its raw text.
std::string Decode(std::string_view seg) {
  auto decoded = url::PathUnescape(seg);
  return decoded ? std::move(*decoded) : std::string(seg);
}

// Depth first, the literal child is tried before the wildcard, and the wildcard's value is popped
// again when its branch fails. When no deeper branch matches, the node's own subtree route
// applies, so the deepest matching subtree wins. An empty segment matches neither kind of child.
// With "/a/" registered, "/a/b/c" fails past "a" and returns node a's subtree route.
const Route* MatchNode(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                       std::vector<std::string>& values) {
  if (i == segs.size()) return node.exact;
  std::string_view seg = segs[i];
  if (!seg.empty()) {
    std::string decoded = Decode(seg);
    if (auto it = node.literals.find(decoded); it != node.literals.end()) {
      if (const Route* r = MatchNode(*it->second, segs, i + 1, values)) return r;
    }
    if (node.wildcard) {
      values.push_back(decoded);
      if (const Route* r = MatchNode(*node.wildcard, segs, i + 1, values)) return r;
      values.pop_back();
    }
  }
  return node.subtree;
}

// A subtree route matches exactly only the path naming its own directory: pattern "/a/" (slashes
// 2) matches "/a/" but not "/a/b/".
bool ExactMatch(const Route* route, std::string_view path) {
  if (route == nullptr) return false;
  if (!route->subtree) return true;
  return path.back() == '/' &&
         route->slashes == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct ServeMux::Impl {
  std::vector<std::unique_ptr<Route>> routes;
  std::map<std::string, Node> trees;  // By method; "" holds the patterns without one.

  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::string>& values) const {
    std::vector<std::string_view> segs = SplitSegments(path);
    // values is cleared per tier, so a tier that fails leaves nothing behind.
    std::vector<std::string_view> tiers = {method};
    if (method == "HEAD") tiers.push_back("GET");
    tiers.push_back("");
    for (std::string_view tier : tiers) {
      auto it = trees.find(std::string(tier));
      if (it == trees.end()) continue;
      values.clear();
      if (const Route* r = MatchNode(it->second, segs, 0, values)) return r;
    }
    return nullptr;
  }

  // Collects each method tree, other than the method-less one, that matches the path or the path
  // with a slash added, and a GET match also allows HEAD. The set yields a sorted list without
  // duplicates.
  std::vector<std::string> AllowedMethods(std::string_view path) const {
    std::set<std::string> methods;
    std::vector<std::string> values;
    std::vector<std::string> paths = {std::string(path)};
    if (path.back() != '/') paths.push_back(std::string(path) + "/");
    for (const std::string& p : paths) {
      std::vector<std::string_view> segs = SplitSegments(p);
      for (const auto& [method, tree] : trees) {
        if (method.empty() || MatchNode(tree, segs, 0, values) == nullptr) continue;
        methods.insert(method);
        if (method == "GET") methods.insert("HEAD");
      }
    }
    return {methods.begin(), methods.end()};
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

Result<void> ServeMux::Handle(std::string_view pattern, Handler handler) {
  auto route = std::make_unique<Route>();
  route->text = std::string(pattern);
  route->handler = std::move(handler);
  std::string_view rest = pattern;
  // A pattern such as "GET /x" carries a method before the first blank. Without one, the route
  // goes into the "" tree and serves every method.
  size_t blank = rest.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    route->method = std::string(rest.substr(0, blank));
    rest.remove_prefix(blank);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!IsMethodToken(route->method)) return Errorf("invalid method in pattern %q", pattern);
  }
  if (rest.empty() || rest.front() != '/') {
    return Errorf("invalid pattern %q: path must begin with \"/\"", pattern);
  }
  std::vector<std::string_view> segs = SplitSegments(rest);
  // Counted before the trailing empty segment is popped, so it equals the '/' count of the path
  // part.
  route->slashes = segs.size();
  if (segs.back().empty()) {
    route->subtree = true;
    segs.pop_back();
  }
  Node* node = &impl_->trees[route->method];
  for (std::string_view seg : segs) {
    if (seg.empty()) return Errorf("invalid pattern %q: empty segment", pattern);
    // Any segment holding a brace must be exactly "{name}" with an identifier name, so "{a}b" and
    // "{1x}" fail.
    if (seg.find_first_of("{}") == std::string_view::npos) {
      auto decoded = url::PathUnescape(seg);
      if (!decoded) return Errorf("invalid pattern %q: %w", pattern, decoded.error());
      // Literals are stored decoded, so "/a%20b" and "/a b" reach the same node.
      auto& child = node->literals[*decoded];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
      continue;
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}' || !IsIdentifier(name)) {
      return Errorf("invalid pattern %q: bad wildcard segment %q", pattern, seg);
    }
    if (std::find(route->names.begin(), route->names.end(), name) != route->names.end()) {
      return Errorf("invalid pattern %q: duplicate wildcard name %q", pattern, name);
    }
    route->names.emplace_back(name);
    if (!node->wildcard) node->wildcard = std::make_unique<Node>();
    node = node->wildcard.get();
  }
  // Each method tree holds one route per exact slot and one per subtree slot, so a second pattern
  // of the same shape fails even when its wildcard names differ.
  const Route*& slot = route->subtree ? node->subtree : node->exact;
  if (slot != nullptr) {
    return Errorf("pattern %q conflicts with pattern %q", pattern, slot->text);
  }
  // The tree holds a plain pointer, while the Route is owned by routes and lives as long as the
  // mux.
  slot = route.get();
  impl_->routes.push_back(std::move(route));
  return Ok();
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string escaped = r.EscapedPath();
  const std::string path = detail::CleanRequestPath(escaped);
  const std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;
  std::vector<std::string> values;
  const Route* route = impl_->Match(r.method, path, values);
  // When the path matches only loosely or not at all, but path + "/" matches a route exactly, the
  // client is sent to the slash form with the query kept: with "/a/" registered, "/a" gets a 301
  // to "/a/".
  if (!ExactMatch(route, path) && path.back() != '/') {
    std::vector<std::string> ignored;
    std::string with_slash = path + "/";
    if (ExactMatch(impl_->Match(r.method, with_slash, ignored), with_slash)) {
      Redirect(w, r, with_slash + query, 301);
      return;
    }
  }
  // A path that cleaning changed, for example one with ".." or "//", is redirected to its clean
  // form instead of being served.
  if (path != escaped) {
    Redirect(w, r, path + query, 301);
    return;
  }
  if (route == nullptr) {
    std::vector<std::string> allowed = impl_->AllowedMethods(path);
    if (allowed.empty()) {
      NotFound(w, r);
      return;
    }
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  r.pattern = route->text;
  // Wildcard values are pushed in descent order, which is the same order as names.
  for (size_t i = 0; i < route->names.size() && i < values.size(); ++i) {
    r.SetPathValue(route->names[i], values[i]);
  }
  route->handler(w, r);
}

}  // namespace vorkel::platform::http
