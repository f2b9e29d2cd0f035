#include "capture/vdo_ring.h"
