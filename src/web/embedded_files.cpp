/*
 * Answers file and directory queries over one flat table by comparing path strings. Directories
 * are not stored: one exists when some file path begins with its name and a slash. Queries scan
 * the table in its own order, so results are sorted afterwards, and a subtree is just another view
 * of the same table with a longer prefix.
 */
#include "web/embedded_files.hpp"

#include <algorithm>

namespace corvanta::web {

namespace {

// "", "." and "/" all name the root; otherwise the path without surrounding slashes.
std::string_view normalize_dir(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Tested after the slashes are gone, so "/./" is the root too. A dot segment inside a longer
  // path is not resolved.
  if (p == ".") return {};
  return p;
}

}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files, std::string prefix)
    : files_(files), prefix_(std::move(prefix)) {}

const std::string_view* FileTree::find(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return nullptr;
  for (const auto& f : files_) {
    // Comparing sizes first makes the substr valid and avoids building a joined string: prefix
    // "admin/ui/" (9) and path "a.svg" (5) only look further at paths of 14 bytes.
    if (f.path.size() == prefix_.size() + path.size() && f.path.starts_with(prefix_) &&
        f.path.substr(prefix_.size()) == path) {
      return &f.data;
    }
  }
  return nullptr;
}

bool FileTree::is_directory(std::string_view path) const {
  std::string dir = prefix_;
  std::string_view rel = normalize_dir(path);
  // The closing slash keeps directory "ui" from matching "ui2/x".
  if (!rel.empty()) dir.append(rel).push_back('/');
  return std::any_of(files_.begin(), files_.end(), [&](const EmbeddedFile& f) {
    return f.path.size() > dir.size() && f.path.starts_with(dir);
  });
}

std::vector<std::string> FileTree::list(std::string_view path) const {
  std::string dir = prefix_;
  std::string_view rel = normalize_dir(path);
  if (!rel.empty()) dir.append(rel).push_back('/');
  std::vector<std::string> names;
  for (const auto& f : files_) {
    if (f.path.size() <= dir.size() || !f.path.starts_with(dir)) continue;
    std::string_view rest = f.path.substr(dir.size());
    // Without a slash, find gives npos and the whole rest is a file name; "assets/a.svg" gives
    // "assets", once per file in it.
    names.emplace_back(rest.substr(0, rest.find('/')));
  }
  std::sort(names.begin(), names.end());
  // unique only drops equal neighbours, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> FileTree::paths() const {
  std::vector<std::string> out;
  for (const auto& f : files_) {
    if (f.path.size() > prefix_.size() && f.path.starts_with(prefix_)) {
      out.emplace_back(f.path.substr(prefix_.size()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

FileTree FileTree::sub(std::string_view dir) const {
  std::string prefix = prefix_;
  std::string_view rel = normalize_dir(dir);
  if (!rel.empty()) prefix.append(rel).push_back('/');
  return FileTree(files_, std::move(prefix));
}

}  // namespace corvanta::web
