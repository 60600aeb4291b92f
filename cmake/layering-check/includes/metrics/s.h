// Lies below transport/, yet includes it.
#include "common/c.h"
#include "metrics/s.h"
#include "transport/m.h"
