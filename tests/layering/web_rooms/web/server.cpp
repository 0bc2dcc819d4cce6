// The shared core reaching into the rooms built on it: each include is refused.
#include "web/admin/admin_api.hpp"
#include "web/pages/pages.hpp"
#include "web/public/public_api.hpp"
#include "web/site/site.hpp"
#include "web/router.hpp"
