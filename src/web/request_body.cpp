/*
 * Gives an absent body and a failed bind the same 400, so callers just return.
 */
#include "web/request_body.hpp"

namespace corvanta::web {

bool BindRequestBody(Context& ctx, std::initializer_list<BindField> fields) {
  auto body = ctx.request().body();
  if (!body || !BindJSON(*body, fields)) {
    ctx.abort_with_error(400, kInvalidRequestBody);
    return false;
  }
  return true;
}

}  // namespace corvanta::web
