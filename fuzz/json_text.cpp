// The web form of JSON answers, written in one walk over the tree, against nlohmann's own text
// rewritten into that form. Two trees are built from each input: the input parsed as JSON when
// it is JSON (numbers, nesting, escapes as nlohmann reads them), and one made from the raw
// bytes, split at NUL, as keys, texts and numbers (texts nlohmann would refuse to parse: invalid
// UTF-8, lone surrogates' bytes, control characters). Both JSON kinds must give the same bytes
// by either way.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/json_text.hpp"
#include "check.hpp"

using corvanta::fuzzing::check;
using corvanta::web::EncodeJSON;
using corvanta::web::EncodeJSONThroughDump;

namespace {

template <class Json>
void check_same(const Json& value) {
  check(EncodeJSON(value) == EncodeJSONThroughDump(value));
}

template <class Json>
Json from_texts(const std::vector<std::string>& texts) {
  Json root = Json::object();
  Json list = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& p = texts[i];
    list.push_back(p);
    if (i + 1 < texts.size()) root[p] = texts[i + 1];
    // The number kinds the walk writes itself and the one it leaves to nlohmann.
    std::int64_t n = 0;
    std::memcpy(&n, p.data(), std::min(p.size(), sizeof n));
    list.push_back(n);
    list.push_back(static_cast<std::uint64_t>(n));
    list.push_back(static_cast<double>(n) / 7.0);
  }
  root["list"] = std::move(list);
  root["nested"] = Json::array({root, nullptr, true, false});
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto parsed = nlohmann::ordered_json::parse(input, nullptr, false);
  if (!parsed.is_discarded()) {
    check_same(parsed);
    check_same(nlohmann::json(parsed));
  }

  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size() && texts.size() < 64; ++i) {
    if (i == input.size() || input[i] == '\0') {
      texts.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  check_same(from_texts<nlohmann::ordered_json>(texts));
  check_same(from_texts<nlohmann::json>(texts));
  return 0;
}
