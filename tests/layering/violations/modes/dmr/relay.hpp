// One mode reaching into another: the check must refuse it.
#include "modes/m17/proto.hpp"
