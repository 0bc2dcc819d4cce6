#pragma once
// JSON as the web answers write it: compact, no final line feed, members in the order the
// record declares them (nlohmann::ordered_json), "<", ">" and "&" inside strings written as
// \u003c, \u003e and \u0026 (so a JSON answer can never close a script element it is pasted
// into), U+2028 and U+2029 escaped for the same reason, and invalid UTF-8 from the wire
// replaced by U+FFFD instead of failing.

#include <string>

#include <nlohmann/json.hpp>

namespace corvanta::web {

std::string EncodeJSON(const nlohmann::ordered_json& value);
std::string EncodeJSON(const nlohmann::json& value);

// nlohmann's own compact text of a value (dump, invalid UTF-8 replaced) rewritten into the web
// form: the bytes EncodeJSON must give. EncodeJSON writes plain texts and integers itself and
// leaves the rest to this; the fuzz target holds the two to each other over whole trees.
std::string EncodeJSONThroughDump(const nlohmann::ordered_json& value);
std::string EncodeJSONThroughDump(const nlohmann::json& value);

// {"error": text, "status": status}: the refusal body of every JSON endpoint.
nlohmann::ordered_json errorResponse(std::string_view text, int status);

}  // namespace corvanta::web
