// A test may use what lies above its library.
#include "replication/r.h"
