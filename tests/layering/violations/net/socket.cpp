// A socket helper that reaches up into the web layer: the check must refuse it.
#include "web/router.hpp"
