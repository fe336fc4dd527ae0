#include "timing/poll_until.h"
