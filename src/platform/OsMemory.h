// Memory in large blocks straight from the system: the windows a load
// reads its files into, and the blocks of the catalogue's arena. Each is
// given back whole, and a module that has loaded holds none of them: the
// count below lets a test see that.
#pragma once

#include <cstddef>

// At least nBytes of zeroed, writable memory, or null when the system refuses.
// On POSIX the block is asked for in 2 MiB pages where the system grants them
// for the asking: filling a list of some tens of megabytes one 4 KiB page at a
// time costs a fault per page, which took more time than reading the file into
// it. Free with OsFreeLarge and the same size.
void* OsAllocateLarge(size_t nBytes);

// The large page OsAllocateLarge asks for where the system grants them: a
// block of whole ones leaves no part of one unused.
constexpr size_t OS_LARGE_PAGE_BYTES = size_t(2) << 20;
void OsFreeLarge(void* pBlock, size_t nBytes);

// The bytes of the blocks OsAllocateLarge has handed out and OsFreeLarge not
// yet taken back, as they were asked for, in this process.
size_t OsLargeBytesHeld();
