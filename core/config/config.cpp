// Configuration record, stored settings and the banned list.
#include "config/config.h"
