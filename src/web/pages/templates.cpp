/*
 * Turns template files into complete page texts and renders them with strict name checking. Load
 * works in two passes: the first cuts the block definitions out of the files in all folders, the
 * second expands the includes, so a page may use a block from a file read after it. Render borrows
 * a parsed copy from the entry's pool or parses a new one, runs it through a context that records
 * undefined names, and returns the copy to the pool after a successful render. The entry map is
 * filled during Load and only read afterwards, so it needs no lock; each entry's mutex guards its
 * pool.
 */
#include "web/pages/templates.hpp"

#include <exception>
#include <sstream>

#include "core/text.hpp"
#include "web/json_text.hpp"

namespace corvanta::web {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view kDefineOpen = "{{!define ";
constexpr std::string_view kDefineEnd = "{{!end}}";
constexpr std::string_view kIncludeOpen = "{{>";
// A page's own text is depth 0, so blocks may nest eight levels deep. A cycle has no check of its
// own: it keeps recursing until depth 9 is refused.
constexpr int kMaxIncludeDepth = 8;
// Copies kept per template for reuse; more renders at once than this make extra copies that
// are dropped afterwards.
constexpr std::size_t kPoolCap = 32;

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits the block definitions out of a file: the blocks go into `blocks`, the rest is returned.
Result<std::string> extract_blocks(std::string_view file, std::string_view text,
                                   std::map<std::string, std::string, std::less<>>& blocks) {
  // With the block on lines of its own, "A{{!define x}}\nB{{!end}}\nC" stores "B" as block x and
  // returns "AC". `blocks` is shared by the files of one load, so a name used in two files counts
  // as defined twice.
  std::string rest;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find(kDefineOpen, pos);
    if (open == std::string_view::npos) {
      rest.append(text.substr(pos));
      return rest;
    }
    rest.append(text.substr(pos, open - pos));
    std::size_t name_end = text.find("}}", open);
    if (name_end == std::string_view::npos) return fail(std::string(file) + ": unterminated block definition");
    std::string name(trim(text.substr(open + kDefineOpen.size(), name_end - open - kDefineOpen.size())));
    std::size_t body_start = name_end + 2;
    // One newline after each marker is swallowed, here and after the end marker, so a definition
    // leaves no blank lines in the page.
    if (body_start < text.size() && text[body_start] == '\n') ++body_start;
    // The first end marker closes the block, so definitions cannot be nested.
    std::size_t end = text.find(kDefineEnd, body_start);
    if (name.empty() || end == std::string_view::npos) {
      return fail(std::string(file) + ": block " + quote(name) + " has no {{!end}}");
    }
    if (!blocks.emplace(name, std::string(text.substr(body_start, end - body_start))).second) {
      return fail(std::string(file) + ": block " + quote(name) + " defined twice");
    }
    pos = end + kDefineEnd.size();
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
}

// Puts every included block in place.
Result<std::string> expand(std::string_view file, std::string_view text,
                           const std::map<std::string, std::string, std::less<>>& blocks, int depth) {
  if (depth > kMaxIncludeDepth) return fail(std::string(file) + ": blocks include each other too deeply");
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find(kIncludeOpen, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find("}}", open);
    if (close == std::string_view::npos) return fail(std::string(file) + ": unterminated block include");
    std::string_view name = trim(text.substr(open + kIncludeOpen.size(), close - open - kIncludeOpen.size()));
    auto it = blocks.find(name);
    if (it == blocks.end()) return fail(std::string(file) + ": unknown block " + quote(name));
    // The block's text is expanded before it is appended and the scan then resumes behind the
    // include, so inserted text is not searched again. `file` is passed down unchanged, so an
    // error deep inside a block names the page that included it.
    auto inner = expand(file, it->second, blocks, depth + 1);
    if (!inner) return inner;
    out.append(*inner);
    pos = close + 2;
  }
}

// The engine's context with one change: a name the data does not define is remembered, and the
// render fails afterwards.
class StrictContext final : public mustache::basic_context<std::string> {
 public:
  explicit StrictContext(const TemplateData* data) : inner_(data) {}
  void push(const TemplateData* data) override { inner_.push(data); }
  void pop() override { inner_.pop(); }
  const TemplateData* get(const std::string& name) const override {
    const TemplateData* v = inner_.get(name);
    // Only the first undefined name is kept for the error message. The engine still gets its null
    // and renders on; Render discards the output afterwards. The member is mutable because the
    // engine's lookup is const.
    if (v == nullptr && missing_.empty()) missing_ = name;
    return v;
  }
  // Blocks are put in place at load time, so no include is left to resolve while rendering.
  const TemplateData* get_partial(const std::string&) const override { return nullptr; }
  const std::string& missing() const { return missing_; }

 private:
  mustache::context<std::string> inner_;
  mutable std::string missing_;
};

}  // namespace

// Held by pointer in the map because a mutex can be neither moved nor copied. The pointer also
// lets the const Render change the pool.
struct TemplateSet::Entry {
  explicit Entry(std::string t) : text(std::move(t)) {}
  const std::string text;  // with its blocks in place; known to parse
  std::mutex mu;
  std::vector<std::unique_ptr<mustache::mustache>> pool;  // parsed, for reuse
};

// Defined here because Entry is incomplete in the header, and destroying the map needs the whole
// type.
TemplateSet::~TemplateSet() = default;

Result<std::shared_ptr<const TemplateSet>> TemplateSet::Load(const FileTree& files,
                                                             const std::vector<std::string>& folders) {
  std::map<std::string, std::string, std::less<>> blocks;
  std::vector<std::pair<std::string, std::string>> pages;  // base name, text without blocks
  for (const auto& folder : folders) {
    FileTree tree = files.sub(folder);
    for (const std::string& path : tree.paths()) {
      // Paths are relative to the folder, so a slash marks a file in a subfolder, which is
      // skipped.
      if (path.find('/') != std::string::npos || !path.ends_with(".html")) continue;
      auto rest = extract_blocks(path, *tree.find(path), blocks);
      if (!rest) return fail(rest.error());
      pages.emplace_back(path, std::move(*rest));
    }
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<TemplateSet> set(new TemplateSet());
  for (const auto& [name, text] : pages) {
    auto full = expand(name, text, blocks, 0);
    if (!full) return fail(full.error());
    {
      const mustache::mustache parsed(*full);
      if (!parsed.is_valid()) return fail(name + ": " + parsed.error_message());
    }
    // Templates from all folders share one set of names: a "login.html" in two of them fails the
    // load.
    if (!set->entries_.emplace(std::string(base_name(name)), std::make_unique<Entry>(std::move(*full))).second) {
      return fail(name + ": template defined twice");
    }
  }
  return std::shared_ptr<const TemplateSet>(std::move(set));
}

bool TemplateSet::has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::vector<std::string> TemplateSet::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

Result<std::string> TemplateSet::Render(std::string_view name, const TemplateData& data) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return fail("template " + std::string(name) + " not found");
  Entry& entry = *it->second;

  std::unique_ptr<mustache::mustache> copy;
  {
    // The lock covers only the pool. Parsing and rendering run outside it, so slow renders of one
    // page do not hold each other up.
    std::lock_guard lock(entry.mu);
    if (!entry.pool.empty()) {
      copy = std::move(entry.pool.back());
      entry.pool.pop_back();
    }
  }
  if (!copy) copy = std::make_unique<mustache::mustache>(entry.text);

  std::ostringstream out;
  StrictContext ctx(&data);
  try {
    copy->render(ctx, out);
  } catch (const std::exception& e) {
    // The copy may be half-way through; it is dropped, never reused.
    return fail("template " + std::string(name) + ": " + e.what());
  }
  // The engine reports some failures through this state instead of throwing. Each failing return
  // drops the copy, so a sticky error cannot reach a later render.
  if (!copy->is_valid()) return fail("template " + std::string(name) + ": " + copy->error_message());
  if (!ctx.missing().empty()) return fail("template " + std::string(name) + ": undefined name " + ctx.missing());

  // `copy` is declared before this lock and so destroyed after it: a surplus copy is freed once
  // the mutex is released.
  std::lock_guard lock(entry.mu);
  if (entry.pool.size() < kPoolCap) entry.pool.push_back(std::move(copy));
  return std::move(out).str();
}

std::string ScriptJSON(std::string_view text) { return EncodeJSON(nlohmann::json(std::string(text))); }
std::string ScriptJSONBool(bool value) { return value ? "true" : "false"; }

}  // namespace corvanta::web
