/*
 * Fixes glibc's mmap threshold at 1 MiB, which also stops its automatic growth.
 */
#include "base/allocator.h"

#include <malloc.h>

namespace deskhelp {

void SetUpAllocatorForStreaming() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace deskhelp
