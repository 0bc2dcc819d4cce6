// A page reaching into the administration API: refused; the core and the public naming are fine.
#include "web/admin/instances.hpp"
#include "web/instance_lookup.hpp"
#include "web/public/public_naming.hpp"
