#pragma once
// Files compiled into the program (templates, images, the public API description). The build
// turns the folders admin/ui and public/ui beside this header into a byte table; nothing is
// read from the disk at run time. A FileTree is a read-only view over such a table, or over a
// directory of it; the table lives for the whole program, so views and the data they hand
// out never dangle.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::web {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, e.g. "admin/ui/assets/corvanta-logo.svg"
  std::string_view data;
};

class FileTree {
 public:
  // `files` must outlive the tree (the generated tables are static).
  explicit FileTree(std::span<const EmbeddedFile> files, std::string prefix = {});

  // The content of the file at `path` (relative to this tree), or nullptr.
  const std::string_view* find(std::string_view path) const;
  // Whether `path` names a directory of this tree ("" or "." is the tree's root, which exists
  // when the tree holds at least one file).
  bool is_directory(std::string_view path) const;
  // Names directly below the directory `path` (files and sub-directories, the latter without a
  // trailing "/"), sorted in byte order, each once.
  std::vector<std::string> list(std::string_view path) const;
  // Every file path of this tree, relative to it, in byte order.
  std::vector<std::string> paths() const;
  // The tree below directory `dir` (a relative path without leading or trailing "/"). A
  // directory that holds no file gives an empty tree, like an empty folder.
  FileTree sub(std::string_view dir) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::string prefix_;  // "" or "dir/" (with the slash)
};

// The program's own files: "admin/ui/..." and "public/ui/...".
const FileTree& BuiltinFiles();

}  // namespace corvanta::web
