#pragma once
// The page templates: mustache files built into the program, checked when a server is built and
// rendered on any number of request threads at once.
//
// A file may define named blocks that other files include (the layout's head, top bar, side
// bar, footer and scripts live in "base.html"):
//
//   {{!define app_footer}} ... {{!end}}      defines the block "app_footer" (mustache comments,
//                                            so the file stays valid mustache as written)
//   {{> app_footer}}                         includes it
//
// Blocks are put in place when the set is loaded, so a page is one text and one parsed tree. A
// block may include other blocks; an unknown block, an unterminated definition or a cycle fails
// the load, like a syntax error.
//
// Memory: a parsed page takes far more than its text (a tree of the whole layout, hundreds of
// KiB), and a server renders few of its pages, some never (the public listener none). So the
// load parses each page only to check it and keeps the text; a page is parsed again when it is
// first rendered, and its parsed copies are then kept for reuse (below).
//
// Rendering is strict: a name that the data does not define fails the render instead of
// silently leaving an empty spot, so a page model and its template cannot drift apart unseen.
// The engine keeps per-render state (and a sticky error) inside the parsed template, so every
// render works on a parsed copy of its own, taken from a small pool (parsed from the text when
// the pool is empty).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

#include "core/error.hpp"
#include "web/embedded_files.hpp"

namespace corvanta::web {

using TemplateData = kainjow::mustache::data;

class TemplateSet {
 public:
  // Loads every "*.html" file directly inside each of `folders` of `files`; each template is
  // known by its file's base name ("login.html"). Fails with "<file>: <reason>" for a file
  // that does not parse or names a block that does not exist.
  static Result<std::shared_ptr<const TemplateSet>> Load(const FileTree& files,
                                                          const std::vector<std::string>& folders);

  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // Renders the named template into a fresh string (nothing is written anywhere before the
  // whole page exists). Fails with "template <name> not found", the engine's message, or
  // "template <name>: undefined name <x>" for a name the data lacks. Thread-safe.
  Result<std::string> Render(std::string_view name, const TemplateData& data) const;

 private:
  struct Entry;
  TemplateSet() = default;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// JSON text for a value placed inside a <script> element: "<", ">", "&", U+2028 and U+2029
// escaped, so no text can end the script or open markup.
std::string ScriptJSON(std::string_view text);
std::string ScriptJSONBool(bool value);

}  // namespace corvanta::web
