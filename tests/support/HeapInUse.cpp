#include "support/HeapInUse.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OMBRIX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OMBRIX_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef OMBRIX_SANITIZER_ALLOCATOR
// The sanitizers' allocator replaces glibc's, whose figures then say nothing.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

std::size_t heapBytesInUse() {
#ifdef OMBRIX_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    ::malloc_trim(0);
    const struct mallinfo2 info = ::mallinfo2();
    // Blocks in use in the arenas, and the large blocks mapped on their own.
    return info.uordblks + info.hblkhd;
#endif
}

bool heapIsASanitizersAllocator() {
#ifdef OMBRIX_SANITIZER_ALLOCATOR
    return true;
#else
    return false;
#endif
}
