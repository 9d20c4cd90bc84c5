// The largest single block a process asks for over a span: the fresh-process
// probe's view of how much contiguous address space a load needs, which a
// 32-bit host whose space is fragmented may not have even when it has the
// bytes. Linked into the probe only (never into a program that runs under a
// sanitizer, which owns the same entry points): BlockWatch.cpp defines this
// executable's own malloc, calloc, realloc, the aligned forms, mmap and
// mmap64, which every library the process loads binds to (the executable is
// linked with its symbols exported), each forwarding to the C library's.
#pragma once

#include <cstddef>

// Starts or stops noting sizes; calls from any thread. What was noted stays.
void StartBlockWatch();
void StopBlockWatch();

// The largest single heap block and the largest single mapping asked for
// while watching, in bytes; -1 where this build cannot see them.
long long LargestHeapBlock();
long long LargestMapping();
