// Library code, whatever its name holds.
#include "replication/r.h"
