#include "texture/image.h"
