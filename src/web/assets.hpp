#pragma once
// Serving a built-in file tree below a path prefix (GET and HEAD): a file is answered with a
// content type from its extension, a directory path ending in "/" with a listing of its
// entries, a directory path without the "/" with a redirect to it, anything else 404.

#include <string>
#include <string_view>

#include "web/embedded_files.hpp"
#include "web/router.hpp"

namespace corvanta::web {

// Registers GET and HEAD "<prefix>/*filepath" on `router`; `tree` must outlive the router.
void RegisterAssetRoutes(Router& router, std::string_view prefix, FileTree tree);

// "image/svg+xml", "image/png", "text/html; charset=utf-8", ... ("application/octet-stream"
// for an unknown extension).
std::string_view ContentTypeForPath(std::string_view path);

// The HTML listing of a directory's entries (sub-directories with a trailing "/").
std::string DirectoryListing(const FileTree& tree, std::string_view dir);

}  // namespace corvanta::web
