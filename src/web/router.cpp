#include "web/router.hpp"

#include <stdexcept>

namespace corvanta::web {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string join_paths(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  if (pattern.empty()) return out.empty() ? "/" : out;
  if (!out.empty() && out.back() == '/' && pattern.front() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/' && pattern.front() != '/') out.push_back('/');
  out.append(pattern);
  return out;
}

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Route> catch_all;  // "*name": the rest of the path
  std::string catch_all_name;
  std::unique_ptr<Route> route;
};

void NotFound(Context& ctx) {
  if (ctx.response().written) return;
  ctx.text(404, "text/plain", "404 page not found");
}

Router::Router() { not_found_.emplace_back(NotFound); }
Router::~Router() = default;

void Router::use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

RouteGroup Router::group(std::string_view prefix, std::vector<Handler> middleware) {
  return RouteGroup(*this, std::string(prefix), std::move(middleware));
}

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

const Router::Route* Router::match(http::verb method, std::string_view path,
                                   std::vector<std::pair<std::string_view, std::string>>* params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return nullptr;
  if (path.empty() || path.front() != '/') return nullptr;
  auto segments = split_path(path);
  // Offsets of each segment in `path`, for catch-all values.
  std::vector<std::size_t> offsets;
  offsets.reserve(segments.size());
  for (auto s : segments) offsets.push_back(static_cast<std::size_t>(s.data() - path.data()));

  std::vector<std::pair<std::string_view, std::string>> found;
  // Depth-first: fixed child first, then the parameter, then a catch-all at this level.
  auto walk = [&](auto& self, const Node* node, std::size_t i) -> const Route* {
    if (i == segments.size()) return node->route.get();
    std::string_view seg = segments[i];
    if (auto it = node->fixed.find(seg); it != node->fixed.end()) {
      if (const Route* r = self(self, it->second.get(), i + 1)) return r;
    }
    if (node->param && !seg.empty()) {
      found.emplace_back(node->param_name, std::string(seg));
      if (const Route* r = self(self, node->param.get(), i + 1)) return r;
      found.pop_back();
    }
    if (node->catch_all) {
      found.emplace_back(node->catch_all_name, std::string(path.substr(offsets[i])));
      return node->catch_all.get();
    }
    return nullptr;
  };
  const Route* r = walk(walk, tree->second.get(), 0);
  if (r != nullptr && params != nullptr) *params = std::move(found);
  return r;
}

void Router::dispatch(Context& ctx) const {
  const std::string& path = ctx.request().path();
  ctx.proxies_ = &proxies_;
  const Route* route = match(ctx.request().method(), path, &ctx.params_);
  if (route == nullptr && path != "/" && !path.empty()) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (match(ctx.request().method(), other, nullptr) != nullptr) {
      // Redirect to the raw form of the other path, so percent-escapes survive the trip.
      std::string location = ctx.request().raw_path();
      if (!location.empty() && location.back() == '/') {
        location.pop_back();
      } else {
        location.push_back('/');
      }
      if (!ctx.request().raw_query().empty()) location.append("?").append(ctx.request().raw_query());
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
  ctx.index_ = 0;
  ctx.next();
}

void RouteGroup::add(http::verb method, std::string_view pattern, std::vector<Handler> handlers) {
  std::vector<Handler> all = middleware_;
  all.insert(all.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
  router_->add(method, join_paths(prefix_, pattern), std::move(all));
}

RouteGroup RouteGroup::group(std::string_view prefix, std::vector<Handler> middleware) {
  std::vector<Handler> all = middleware_;
  all.insert(all.end(), std::make_move_iterator(middleware.begin()), std::make_move_iterator(middleware.end()));
  return RouteGroup(*router_, join_paths(prefix_, prefix), std::move(all));
}

bool Router::has_route(http::verb method, std::string_view path) const {
  std::vector<std::pair<std::string_view, std::string>> params;
  return match(method, path, &params) != nullptr;
}

}  // namespace corvanta::web
