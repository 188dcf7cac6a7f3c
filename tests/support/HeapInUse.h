#pragma once

#include <cstddef>

// The bytes the allocator has handed out and not got back, after handing what it can back
// to the system: what the process's objects hold, whatever the heap's fragmentation. Under
// a sanitizer, its own allocator's count.
std::size_t heapBytesInUse();

// Whether heapBytesInUse() counts a sanitizer's allocator, whose size classes round a
// block up further than glibc's (by up to about a quarter), rather than glibc's.
bool heapIsASanitizersAllocator();
