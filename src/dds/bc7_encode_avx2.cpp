// The BC7 block encoder built for the avx2 path (flags in CMakeLists.txt).
#define VK_BC7_ISA avx2
#include "dds/bc7_encode_impl.h"
