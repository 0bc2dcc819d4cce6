#pragma once
// The router: routes per method on the URL path, route groups, path parameters and one
// middleware chain that runs in front of every matched route and of the not-found answer.
//
// Matching: the path as sent is split at its "/" first and each segment is decoded after, so an
// escaped "/" (%2F) belongs to its segment: "/x/a%2Fb" has the two segments "x" and "a/b". A
// path with a broken escape matches nothing. A pattern is a sequence of "/"-separated segments;
// ":name" takes one non-empty decoded segment as a parameter, "*name" (last only) takes the rest
// of the path, decoded as a whole and possibly empty. At each segment a fixed segment is tried
// before a parameter, so "/users/me" wins over "/users/:name" for that path. Paths compare
// case-sensitively.
//
// Unmatched requests: when the same method has a route for the path with its final "/" added
// or removed, the router answers a redirect there (301 for GET, 307 otherwise) before any
// middleware runs; "/" is never redirected. Otherwise the middleware chain runs and then the
// text answer 404 "404 page not found". There are no 405 answers: a path known only for other
// methods is unknown, and HEAD is answered only where a HEAD route exists.
//
// Registration happens before serving; afterwards the router is only read, by any number of
// request threads at once.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/client_address.hpp"
#include "web/context.hpp"

namespace corvanta::web {

class Router;

class RouteGroup {
 public:
  // Adds a route below the group's prefix; the group's middleware runs before `handlers`.
  void add(http::verb method, std::string_view pattern, std::vector<Handler> handlers);
  RouteGroup group(std::string_view prefix, std::vector<Handler> middleware = {});

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix, std::vector<Handler> middleware)
      : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Handler> middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a middleware to the chain that runs for every request past the redirect step.
  void use(Handler middleware);
  void add(http::verb method, std::string_view pattern, std::vector<Handler> handlers);
  RouteGroup group(std::string_view prefix, std::vector<Handler> middleware = {});

  // The proxies whose forwarding headers are believed (none by default).
  void set_trusted_proxies(TrustedProxies proxies) { proxies_ = std::move(proxies); }
  const TrustedProxies& trusted_proxies() const { return proxies_; }

  // Serves one request: redirect, or chain plus route (or not-found answer).
  void dispatch(Context& ctx) const;

  // Whether a route of `method` matches `path` (as sent: percent-escapes kept).
  bool has_route(http::verb method, std::string_view path) const;

 private:
  struct Node;
  struct Route {
    std::string pattern;
    std::vector<Handler> handlers;
  };
  const Route* match(http::verb method, std::string_view raw_path,
                     std::vector<std::pair<std::string_view, std::string>>* params) const;

  std::vector<Handler> middleware_;
  std::map<http::verb, std::unique_ptr<Node>> trees_;
  TrustedProxies proxies_;
  std::vector<Handler> not_found_;
};

// The answer for an unmatched path: 404 "404 page not found" as plain text, unless an earlier
// handler already answered.
void NotFound(Context& ctx);

}  // namespace corvanta::web
