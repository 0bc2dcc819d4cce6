// The administration API reaching into the pages and the public API: refused; the core is fine.
#include "web/pages/templates.hpp"
#include "web/public/public_views.hpp"
#include "web/router.hpp"
#include "web/admin/instances.hpp"
