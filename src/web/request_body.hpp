#pragma once
// The JSON body of an administration API request, bound strictly to a record's fields.

#include <initializer_list>
#include <string_view>

#include "web/context.hpp"
#include "web/json_binding.hpp"

namespace corvanta::web {

inline constexpr std::string_view kInvalidRequestBody = "invalid request body";

// Binds the body (read as JSON whatever its Content-Type) to the fields. A body that is empty,
// is not JSON, holds a value of the wrong type for a field or exceeds the body cap answers 400
// "invalid request body" and returns false; the handler then stops and calls nothing.
bool BindRequestBody(Context& ctx, std::initializer_list<BindField> fields);

}  // namespace corvanta::web
