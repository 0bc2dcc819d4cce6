#include "web/json_binding.hpp"

#include "core/text.hpp"

namespace corvanta::web {

namespace bind {

BindField Text(std::string_view key, std::string& out) {
  return BindField(key, [key, &out](const nlohmann::ordered_json& v) -> Status {
    if (!v.is_string()) {
      return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key));
    }
    out = v.get<std::string>();
    return {};
  });
}

BindField Bool(std::string_view key, bool& out) {
  return BindField(key, [key, &out](const nlohmann::ordered_json& v) -> Status {
    if (!v.is_boolean()) {
      return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key));
    }
    out = v.get<bool>();
    return {};
  });
}

BindField TextList(std::string_view key, std::vector<std::string>& out) {
  return BindField(key, [key, &out](const nlohmann::ordered_json& v) -> Status {
    if (!v.is_array()) {
      return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key));
    }
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else {
        return fail("json: cannot unmarshal " + std::string(item.type_name()) + " into an element of " +
                    std::string(key));
      }
    }
    out = std::move(items);
    return {};
  });
}

}  // namespace bind

namespace {

// Appends s with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
// Outside strings such bytes are syntax errors either way, so cleaning the whole text equals
// cleaning strings.
void append_replacing_invalid_utf8(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (decode_utf8(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

Result<nlohmann::ordered_json> ParseJSONBody(std::string_view body) {
  if (trim(body).empty()) return fail("unexpected end of JSON input");
  // A body that is valid UTF-8 throughout, as nearly all are, is parsed where it lies: a copy
  // of a body of a MiB would cost as much again as reading it. Only one with a byte to replace
  // is copied, its valid start as it is.
  std::string_view text = body;
  std::string clean;
  if (const std::size_t valid = valid_utf8_prefix(body); valid < body.size()) {
    clean.reserve(body.size());
    clean.append(body.substr(0, valid));
    append_replacing_invalid_utf8(clean, body.substr(valid));
    text = clean;
  }
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

Status BindJSON(std::string_view body, std::initializer_list<BindField> fields) {
  auto doc = ParseJSONBody(body);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into an object");
  }
  for (const auto& [name, value] : doc->items()) {
    const BindField* match = nullptr;
    for (const auto& f : fields) {
      if (f.key() == name) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (iequals(f.key(), name)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || value.is_null()) continue;
    if (auto st = match->apply(value); !st) return st;
  }
  return {};
}

}  // namespace corvanta::web
