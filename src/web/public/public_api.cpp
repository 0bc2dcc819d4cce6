// The public API's construction: the settings it derives from the configuration and the
// built-in files it reads once.

#include <cstdint>

#include "core/text.hpp"
#include "web/embedded_files.hpp"
#include "web/public/public_api.hpp"

namespace corvanta::web {

namespace {

PublicAPISettings public_api_settings(const std::vector<std::string>& origins, int per_minute, int burst) {
  PublicAPISettings s;
  for (const auto& o : origins) {
    std::string_view t = trim(o);
    if (t.empty()) continue;
    if (t == "*") {
      s.cors_allow_all = true;
    } else {
      s.cors_origins.emplace(t);
    }
  }
  s.rate_limit_enabled = per_minute > 0 && burst > 0;
  s.rate_limit_per_sec = static_cast<double>(per_minute) / 60.0;
  s.rate_limit_burst = burst;
  // Widened: a rate near the largest int must not overflow on its way to "1 second".
  s.rate_limit_retry_after_seconds =
      s.rate_limit_enabled ? static_cast<int>((static_cast<std::int64_t>(per_minute) + 59) / per_minute) : 1;
  return s;
}

}  // namespace

Result<std::unique_ptr<PublicAPI>> PublicAPI::New(RuntimeController* rt, std::string runtime_name,
                                                  const std::vector<std::string>& cors_allowed_origins,
                                                  int rate_limit_per_minute, int rate_limit_burst,
                                                  const PublicAPIOptions& options) {
  std::unique_ptr<PublicAPI> api(new PublicAPI());
  api->runtime_name_ = std::move(runtime_name);
  api->public_api_ = public_api_settings(cors_allowed_origins, rate_limit_per_minute, rate_limit_burst);
  // The API description and its page are read once; the routes never read a file.
  const std::string_view* spec = BuiltinFiles().find("public/ui/openapi.json");
  if (spec == nullptr) return fail("read public API spec: open public/ui/openapi.json: file does not exist");
  api->public_api_spec_ = *spec;
  const std::string_view* docs = BuiltinFiles().find("public/ui/api_docs.html");
  if (docs == nullptr) return fail("parse admin UI templates: public/ui/api_docs.html: file does not exist");
  api->public_api_docs_ = *docs;
  if (options.clock != nullptr) api->clock_ = options.clock;
  api->sse_ = options.sse;
  api->public_views_ = std::make_unique<PublicViews>(rt, api->runtime_name_, options.view_max_age, *api->clock_);
  api->rate_limiter_ = std::make_unique<RateLimiter>(api->public_api_.rate_limit_per_sec,
                                                     api->public_api_.rate_limit_burst, *api->clock_);
  return api;
}

}  // namespace corvanta::web
