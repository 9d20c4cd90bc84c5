#include "BlockWatch.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's run time defines these entry points itself; two owners of
// malloc would hand one's blocks to the other's free.
void StartBlockWatch() {}
void StopBlockWatch() {}
long long LargestHeapBlock() { return -1; }
long long LargestMapping() { return -1; }
#else

// The C library's own allocator under its exported second names: no lookup,
// so nothing here allocates before it can forward (dlsym itself allocates).
extern "C" {
void* __libc_malloc(size_t nSize);
void* __libc_calloc(size_t nCount, size_t nSize);
void* __libc_realloc(void* p, size_t nSize);
void* __libc_memalign(size_t nAlignment, size_t nSize);
}

namespace {
std::atomic<bool> s_bWatching{false};
std::atomic<size_t> s_nLargestHeap{0}, s_nLargestMapping{0};

void Note(std::atomic<size_t>& nLargest, size_t nSize) {
    if (!s_bWatching.load(std::memory_order_relaxed)) return;
    size_t nSeen = nLargest.load(std::memory_order_relaxed);
    while (nSize > nSeen && !nLargest.compare_exchange_weak(nSeen, nSize, std::memory_order_relaxed)) {
    }
}

using PFN_Mmap = void* (*)(void*, size_t, int, int, int, off_t);

// The C library's mmap has no second name a program may link to; found on
// first use, when the heap above already forwards without a lookup.
PFN_Mmap NextMmap() {
    static std::atomic<PFN_Mmap> s_pfn{nullptr};
    PFN_Mmap pfn = s_pfn.load(std::memory_order_acquire);
    if (!pfn) {
        pfn = reinterpret_cast<PFN_Mmap>(dlsym(RTLD_NEXT, "mmap"));
        s_pfn.store(pfn, std::memory_order_release);
    }
    return pfn;
}

void* Map(void* pAddress, size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) {
    Note(s_nLargestMapping, nLength);
    const PFN_Mmap pfn = NextMmap();
    if (!pfn) {
        errno = ENOSYS;
        return MAP_FAILED;
    }
    return pfn(pAddress, nLength, nProt, nFlags, fd, nOffset);
}

bool IsPowerOfTwo(size_t n) { return n && !(n & (n - 1)); }
}  // namespace

void StartBlockWatch() { s_bWatching.store(true); }
void StopBlockWatch() { s_bWatching.store(false); }
long long LargestHeapBlock() { return (long long)s_nLargestHeap.load(); }
long long LargestMapping() { return (long long)s_nLargestMapping.load(); }

extern "C" {
void* malloc(size_t nSize) noexcept {
    Note(s_nLargestHeap, nSize);
    return __libc_malloc(nSize);
}

void* calloc(size_t nCount, size_t nSize) noexcept {
    size_t nBytes = 0;
    Note(s_nLargestHeap, __builtin_mul_overflow(nCount, nSize, &nBytes) ? SIZE_MAX : nBytes);
    return __libc_calloc(nCount, nSize);
}

void* realloc(void* p, size_t nSize) noexcept {
    Note(s_nLargestHeap, nSize);
    return __libc_realloc(p, nSize);
}

void* memalign(size_t nAlignment, size_t nSize) noexcept {
    Note(s_nLargestHeap, nSize);
    return __libc_memalign(nAlignment, nSize);
}

void* aligned_alloc(size_t nAlignment, size_t nSize) noexcept {
    if (!IsPowerOfTwo(nAlignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return memalign(nAlignment, nSize);
}

int posix_memalign(void** pp, size_t nAlignment, size_t nSize) noexcept {
    if (!IsPowerOfTwo(nAlignment) || nAlignment % sizeof(void*)) return EINVAL;
    void* p = memalign(nAlignment, nSize);
    if (!p) return ENOMEM;
    *pp = p;
    return 0;
}

void* mmap(void* pAddress, size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) noexcept {
    return Map(pAddress, nLength, nProt, nFlags, fd, nOffset);
}

void* mmap64(void* pAddress, size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) noexcept {
    return Map(pAddress, nLength, nProt, nFlags, fd, nOffset);
}
}
#endif
