// Memory for large buffers that live a short while: a list file read whole.
#pragma once

#include <cstddef>

// At least nBytes of zeroed, writable memory, or null when the system refuses.
// On POSIX the block is asked for in 2 MiB pages where the system grants them
// for the asking: filling a list of some tens of megabytes one 4 KiB page at a
// time costs a fault per page, which took more time than reading the file into
// it. Free with OsFreeLarge and the same size.
void* OsAllocateLarge(size_t nBytes);
void OsFreeLarge(void* pBlock, size_t nBytes);
