/*
 * Keeps one tree of path segments per HTTP method and serves requests from it. Registration splits
 * a pattern and grows the tree along its segments; a group first folds its prefix and middleware
 * into the pattern and handler list. Serving walks the same tree with backtracking, fills the
 * context with the route found and the shared middleware, and starts the chain. Parameter names
 * handed to a context are views into tree nodes, so the router must outlive the contexts it
 * serves.
 */
#include "web/router.hpp"

#include <optional>
#include <stdexcept>

#include <boost/url/pct_string_view.hpp>

namespace corvanta::web {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Yields one segment more than there are slashes left, so a final "/" leaves an empty last
  // segment. That is what makes "/a" and "/a/" two different routes.
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A path segment as sent, decoded; nothing for a broken escape.
std::optional<std::string> decode_segment(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  // Validates the escapes first, so decode() below only sees well-formed input.
  auto escaped = boost::urls::make_pct_string_view(raw);
  if (!escaped) return std::nullopt;
  return escaped->decode();
}

// Puts one "/" at the seam whether both sides, one or neither brings it: "/api/" with "/x" and
// "/api" with "x" both give "/api/x". An empty pattern leaves the prefix as it is, which lets a
// group have a route at its own prefix.
std::string join_paths(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  if (pattern.empty()) return out.empty() ? "/" : out;
  if (!out.empty() && out.back() == '/' && pattern.front() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/' && pattern.front() != '/') out.push_back('/');
  out.append(pattern);
  return out;
}

}  // namespace

// One position in a tree. Fixed children, a parameter child and a catch-all may coexist here;
// match() decides between them. The transparent comparator lets `fixed` be searched by string_view
// without building a string.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  // Patterns that pass through this node share one parameter child and so one name: "/u/:id" and
  // "/u/:name" cannot both be registered for a method.
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Route> catch_all;  // "*name": the rest of the path
  std::string catch_all_name;
  // Null where no pattern ends, as on a node that is only a prefix of longer patterns.
  std::unique_ptr<Route> route;
};

void NotFound(Context& ctx) {
  if (ctx.response().written) return;
  ctx.text(404, "text/plain", "404 page not found");
}

// Kept as a handler list so that dispatch can run it behind the middleware just like a route's
// handlers.
Router::Router() { not_found_.emplace_back(NotFound); }
// Defined where Node is complete, which unique_ptr needs to destroy the trees.
Router::~Router() = default;

void Router::use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

RouteGroup Router::group(std::string_view prefix, std::vector<Handler> middleware) {
  return RouteGroup(*this, std::string(prefix), std::move(middleware));
}

// Walks from the method's root, creating missing nodes, and puts the route on the last one. A bad
// pattern throws std::invalid_argument; nodes created before the throw stay, but without a route
// they match nothing.
void Router::add(http::verb method, std::string_view pattern, std::vector<Handler> handlers) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route must begin with /");
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segments = split_path(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segments.size()) throw std::invalid_argument("catch-all must end the route");
      if (node->catch_all) throw std::invalid_argument("duplicate route " + std::string(pattern));
      node->catch_all_name = std::string(seg.substr(1));
      node->catch_all = std::make_unique<Route>(Route{std::string(pattern), std::move(handlers)});
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::invalid_argument("conflicting parameter names in " + std::string(pattern));
      }
      node = node->param.get();
      continue;
    }
    auto it = node->fixed.find(seg);
    if (it == node->fixed.end()) it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  if (node->route) throw std::invalid_argument("duplicate route " + std::string(pattern));
  node->route = std::make_unique<Route>(Route{std::string(pattern), std::move(handlers)});
}

// Writes `params` only on a match, so a failed call leaves the caller's list untouched. Names are
// views into the tree; values are owned, decoded strings.
const Router::Route* Router::match(http::verb method, std::string_view raw_path,
                                   std::vector<std::pair<std::string_view, std::string>>* params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return nullptr;
  if (raw_path.empty() || raw_path.front() != '/') return nullptr;
  // Split before decoding: an escaped "/" (%2F) stays inside its segment, so a name holding
  // "/" is one path parameter. A path without such an escape splits exactly as its decoded form.
  auto raw_segments = split_path(raw_path);
  std::vector<std::string> segments;
  segments.reserve(raw_segments.size());
  for (auto s : raw_segments) {
    auto decoded = decode_segment(s);
    if (!decoded) return nullptr;
    segments.push_back(std::move(*decoded));
  }

  std::vector<std::pair<std::string_view, std::string>> found;
  // Depth-first: fixed child first, then the parameter, then a catch-all at this level.
  auto walk = [&](auto& self, const Node* node, std::size_t i) -> const Route* {
    if (i == segments.size()) return node->route.get();
    const std::string& seg = segments[i];
    // A dead end below the fixed child falls through to the parameter: with "/users/me/keys" and
    // "/users/:name/log", the path "/users/me/log" still reaches the second.
    if (auto it = node->fixed.find(seg); it != node->fixed.end()) {
      if (const Route* r = self(self, it->second.get(), i + 1)) return r;
    }
    if (node->param && !seg.empty()) {
      found.emplace_back(node->param_name, seg);
      if (const Route* r = self(self, node->param.get(), i + 1)) return r;
      // Drops the value of the abandoned branch; otherwise a catch-all taken next would report a
      // parameter its pattern does not have.
      found.pop_back();
    }
    // The raw segments are views into raw_path, so the pointer difference is an offset: in
    // "/files/a/b", segment 1 starts at 7 and the rest is "a/b".
    if (node->catch_all) {
      // The rest of the path, decoded as a whole: a file path below a prefix.
      auto rest = decode_segment(raw_path.substr(static_cast<std::size_t>(raw_segments[i].data() - raw_path.data())));
      if (!rest) return nullptr;
      found.emplace_back(node->catch_all_name, std::move(*rest));
      return node->catch_all.get();
    }
    return nullptr;
  };
  const Route* r = walk(walk, tree->second.get(), 0);
  if (r != nullptr && params != nullptr) *params = std::move(found);
  return r;
}

void Router::dispatch(Context& ctx) const {
  const std::string& path = ctx.request().raw_path();
  ctx.proxies_ = &proxies_;
  const Route* route = match(ctx.request().method(), path, &ctx.params_);
  if (route == nullptr && path != "/" && !path.empty()) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    // No parameters are wanted here, only whether the other spelling has a route.
    if (match(ctx.request().method(), other, nullptr) != nullptr) {
      // The path as sent, so percent-escapes survive the trip.
      std::string location = other;
      if (!ctx.request().raw_query().empty()) location.append("?").append(ctx.request().raw_query());
      // 307 makes the client repeat the method and body, which a 301 does not guarantee for a
      // POST.
      ctx.redirect(ctx.request().method() == http::verb::get ? 301 : 307, location);
      return;
    }
  }
  ctx.middleware_ = middleware_;
  if (route != nullptr) {
    ctx.handlers_ = route->handlers;
    ctx.route_pattern_ = route->pattern;
  } else {
    ctx.params_.clear();
    ctx.handlers_ = not_found_;
  }
  // next() starts the chain, so everything the handlers read from the context must be set above.
  ctx.index_ = 0;
  ctx.next();
}

// The group's middleware is merged at registration, so each route holds its full handler list and
// the group object may be gone when requests arrive.
void RouteGroup::add(http::verb method, std::string_view pattern, std::vector<Handler> handlers) {
  std::vector<Handler> all = middleware_;
  all.insert(all.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
  router_->add(method, join_paths(prefix_, pattern), std::move(all));
}

// Outer middleware comes before inner, and prefixes add up: "/v2" below "/api/admin" gives
// "/api/admin/v2". The new group points at the same router, which must outlive it.
RouteGroup RouteGroup::group(std::string_view prefix, std::vector<Handler> middleware) {
  std::vector<Handler> all = middleware_;
  all.insert(all.end(), std::make_move_iterator(middleware.begin()), std::make_move_iterator(middleware.end()));
  return RouteGroup(*router_, join_paths(prefix_, prefix), std::move(all));
}

// Ignores the redirect rule: with only "/a/" registered, "/a" gives false.
bool Router::has_route(http::verb method, std::string_view path) const {
  std::vector<std::pair<std::string_view, std::string>> params;
  return match(method, path, &params) != nullptr;
}

}  // namespace corvanta::web
