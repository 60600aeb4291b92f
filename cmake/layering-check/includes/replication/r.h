#pragma once
// Reaches up into the guest side.
#include "guest/g.h"
