// What each listener serves: it may include every room.
#include "web/admin/admin_api.hpp"
#include "web/pages/pages.hpp"
#include "web/public/public_api.hpp"
#include "web/server.hpp"
