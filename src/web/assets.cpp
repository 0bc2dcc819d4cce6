/*
 * Serves files and directory listings from an in-memory tree under a URL prefix. One closure
 * handles GET and HEAD: a path ending in "/" is treated as a directory, any other as a file first.
 * When the form of the path does not match what the tree holds, a redirect corrects the slash. The
 * escaping helpers keep names intact in links and redirects.
 */
#include "web/assets.hpp"

#include <array>
#include <utility>

namespace corvanta::web {

namespace {

// Percent-encodes each byte outside the unreserved set, but keeps "/" so that a whole path stays a
// path: "a b.svg" becomes "a%20b.svg".
std::string path_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // The unsigned value is needed for the shift below; a negative char would index outside the
    // digit table.
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Trailing slashes go first, so "icons/app/" gives "app" and not an empty name.
std::string_view base_name(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string_view ContentTypeForPath(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  std::string_view name = base_name(path);
  // Only the last path component is searched, so the dot in "v1.2/readme" is not taken for an
  // extension.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // The table is in lower case, so "LOGO.PNG" is matched as ".png".
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string DirectoryListing(const FileTree& tree, std::string_view dir) {
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  for (const std::string& name : tree.list(dir)) {
    // The tree is asked with the full path, while the link shows only the entry's own name.
    std::string child = prefix.empty() ? name : prefix + "/" + name;
    std::string shown = tree.is_directory(child) ? name + "/" : name;
    // The name is escaped twice, first for the URL and then for the HTML attribute. The link is
    // relative and works only while the page's own address ends in "/".
    out.append("<a href=\"").append(HTMLEscape(path_escape(shown))).append("\">");
    out.append(HTMLEscape(shown)).append("</a>\n");
  }
  out.append("</pre>\n");
  return out;
}

void RegisterAssetRoutes(Router& router, std::string_view prefix, FileTree tree) {
  auto serve = [tree = std::move(tree)](Context& ctx) {
    std::string rest(ctx.param("filepath"));
    if (rest.empty() || rest.back() == '/') {
      std::string dir = rest;
      while (!dir.empty() && dir.back() == '/') dir.pop_back();
      // The root has no name to look up; it counts as a directory as soon as the tree holds any
      // path.
      if (dir.empty() ? !tree.paths().empty() : tree.is_directory(dir)) {
        ctx.text(200, "text/html; charset=utf-8", DirectoryListing(tree, dir));
        return;
      }
      if (!dir.empty() && tree.find(dir) != nullptr) {
        // A file asked for with a trailing slash: "icons/a.svg/" redirects to "../a.svg", which
        // the browser resolves to "icons/a.svg".
        ctx.redirect(301, "../" + path_escape(std::string(base_name(dir))));
        return;
      }
      ctx.status(404);
      return;
    }
    if (const std::string_view* data = tree.find(rest)) {
      ctx.text(200, ContentTypeForPath(rest), std::string(*data));
      return;
    }
    if (tree.is_directory(rest)) {
      // The target is relative to the parent, so "img/icons" redirects to "icons/" whatever the
      // prefix is.
      ctx.redirect(301, path_escape(std::string(base_name(rest))) + "/");
      return;
    }
    ctx.status(404);
  };
  std::string pattern(prefix);
  if (pattern.empty() || pattern.back() != '/') pattern.push_back('/');
  pattern.append("*filepath");
  router.add(http::verb::get, pattern, {serve});
  router.add(http::verb::head, pattern, {serve});
}

}  // namespace corvanta::web
