// The BC7 block encoder built for the sse2 path (flags in CMakeLists.txt).
#define VK_BC7_ISA sse2
#include "dds/bc7_encode_impl.h"
