// The allocator of a load's passing arrays (the extension list's ids, the
// places' index of their extension records): a block of some size comes
// from the system and goes back to it when the load lets it go.
//
// From a host's heap, a block below the heap's own threshold for asking the
// system (about half a MiB on Windows) stays in the heap once freed: a
// 100k load left some 0.7 MiB more in a host's working set for its life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/OsMemory.h"

template <class T>
class CLoadAllocator {
public:
    using value_type = T;
    // Below this a block comes from the heap, which keeps small ones well.
    static constexpr size_t SYSTEM_FROM = size_t(64) << 10;

    CLoadAllocator() = default;
    template <class U>
    CLoadAllocator(const CLoadAllocator<U>&) noexcept {}

    T* allocate(size_t nCount) {
        if (nCount > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t nBytes = nCount * sizeof(T);
        if (nBytes < SYSTEM_FROM) return static_cast<T*>(::operator new(nBytes));
        void* const p = OsAllocateLarge(nBytes);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t nCount) noexcept {
        const size_t nBytes = nCount * sizeof(T);
        if (nBytes < SYSTEM_FROM)
            ::operator delete(p);
        else
            OsFreeLarge(p, nBytes);
    }

    template <class U>
    bool operator==(const CLoadAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const CLoadAllocator<U>&) const noexcept {
        return false;
    }
};
