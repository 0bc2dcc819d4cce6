// The public API reaching into the administration API and the pages: refused.
#include "web/admin/listen_ports.hpp"
#include "web/pages/pages.hpp"
#include "web/helpers.hpp"
