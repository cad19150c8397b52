// The BC7 block encoder built for the sse41 path (flags in CMakeLists.txt).
#define VK_BC7_ISA sse41
#include "dds/bc7_encode_impl.h"
