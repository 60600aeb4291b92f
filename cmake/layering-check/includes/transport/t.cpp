// Reaches up into replication/.
#include <vector>
#  include <replication/r.h>
