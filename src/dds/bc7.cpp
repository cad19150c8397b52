#include "dds/bc7.h"
