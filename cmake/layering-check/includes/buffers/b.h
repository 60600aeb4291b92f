// Lies below transport/, yet includes it.
#include "common/c.h"
#include "transport/m.h"
