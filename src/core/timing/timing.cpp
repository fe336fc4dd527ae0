#include "core/timing/poll_until.h"
