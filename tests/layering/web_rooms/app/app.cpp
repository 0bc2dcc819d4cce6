// The application builds the servers through the site, not through a room: refused.
#include "web/admin/admin_api.hpp"
#include "web/site/site.hpp"
#include "web/runtime_controller.hpp"
