// What a process holds that a leak would raise: open files (handles on
// Windows) and the heap's bytes in use, for suites that repeat an operation
// and check that nothing piles up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <malloc.h>
#include <windows.h>
#else
#include <malloc.h>
#endif

namespace halvextest {

#ifdef _WIN32
inline size_t CountOpenFiles() {
    DWORD dwHandles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &dwHandles) && dwHandles != 0) return dwHandles;
    // wine answers 0 whatever is open: the handle table walked instead. Its
    // values are multiples of 4, handed out lowest free first, so a long run
    // of unused ones past the last is its end.
    size_t n = 0;
    DWORD dwFlags = 0;
    for (uintptr_t v = 4, nMisses = 0; nMisses < 512; v += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &dwFlags)) {
            ++n;
            nMisses = 0;
        } else {
            ++nMisses;
        }
    }
    return n;
}
// The C run time's heap in use, walked block by block.
inline size_t HeapBytesInUse() {
    size_t n = 0;
    _HEAPINFO info{};
    while (_heapwalk(&info) == _HEAPOK)
        if (info._useflag == _USEDENTRY) n += info._size;
    return n;
}
#else
inline size_t CountOpenFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
inline size_t HeapBytesInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }
#endif

// Regions of the address space in use, for a mapping or block left behind:
// on Windows those of one kind (blocks allocated, or views of files); on
// POSIX every mapping, whatever it holds.
enum class ERegion { Blocks, Views };
#ifdef _WIN32
inline size_t CountRegions(ERegion region) {
    const DWORD dwType = region == ERegion::Blocks ? MEM_PRIVATE : MEM_MAPPED;
    size_t n = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (const char* p = nullptr; VirtualQuery(p, &info, sizeof(info)) == sizeof(info);
         p = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State != MEM_FREE && info.Type == dwType) ++n;
        if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < p) break;
    }
    return n;
}
#else
inline size_t CountRegions(ERegion) {
    std::ifstream in("/proc/self/maps");
    return size_t(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}
#endif

// Whether HeapBytesInUse sees the heap the program allocates from: a
// sanitizer's allocator keeps its own books.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool HEAP_MEASURED = false;
#else
constexpr bool HEAP_MEASURED = true;
#endif

}  // namespace halvextest
