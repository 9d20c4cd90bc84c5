// Each thread's record of the exceptions it throws and catches: the Windows
// backend keeps them itself (the C++ run time's would stay behind at every
// unload of the DLL). Many threads throwing at once keep theirs apart, and a
// thread that ends leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/OsRuntime.h"

namespace {
// Links the backend's records into this program as into the DLL, whichever
// other test pulls them in or not.
[[gnu::used]] void (*const s_pfnLinkRuntime)() = &OsReleaseModuleRuntime;

// While its destructor runs during a throw, one exception is in flight on
// this thread, whatever the others do.
struct SUnwindWitness {
    int& nSeen;
    ~SUnwindWitness() { nSeen = std::uncaught_exceptions(); }
};

// One thread's round: nested handlers, a rethrow, a throw while unwinding is
// watched. True when every step saw this thread's own exceptions.
bool ThrowAndCatch(int nValue) {
    bool bOk = true;
    try {
        throw nValue;
    } catch (int nOuter) {
        bOk &= nOuter == nValue;
        try {
            throw std::string("inner") + std::to_string(nValue);
        } catch (const std::string& str) {
            bOk &= str == "inner" + std::to_string(nValue);
        }
        try {
            throw;  // the outer one again, not the inner
        } catch (int nAgain) {
            bOk &= nAgain == nValue;
        }
    }
    int nInFlight = -1;
    try {
        SUnwindWitness witness{nInFlight};
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    bOk &= nInFlight == 1;
    bOk &= std::uncaught_exceptions() == 0 && !std::current_exception();
    return bOk;
}
}  // namespace

TEST(ExceptionRecords, EachThreadKeepsItsOwn) {
    // One thread stays inside its handler while eight others throw, catch and
    // rethrow thousands of times; then it rethrows what it holds.
    std::atomic<int> nPhase{0};
    std::string strHeld;
    bool bHolderOk = false;
    std::thread holder([&] {
        try {
            throw std::runtime_error("held");
        } catch (const std::runtime_error&) {
            nPhase = 1;
            while (nPhase.load() < 2) std::this_thread::yield();
            bHolderOk = std::current_exception() != nullptr && std::uncaught_exceptions() == 0;
            try {
                throw;
            } catch (const std::runtime_error& e) {
                strHeld = e.what();
            }
        }
    });
    while (nPhase.load() < 1) std::this_thread::yield();

    constexpr int THREADS = 8, ROUNDS = 2000;
    std::vector<int> vecFailures(THREADS, 0);
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < THREADS; ++t)
        vecThreads.emplace_back([&vecFailures, t] {
            for (int i = 0; i < ROUNDS; ++i)
                if (!ThrowAndCatch(t * ROUNDS + i)) ++vecFailures[t];
        });
    for (std::thread& thread : vecThreads) thread.join();
    nPhase = 2;
    holder.join();

    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(0, vecFailures[t]) << "thread " << t;
    EXPECT_TRUE(bHolderOk);
    EXPECT_EQ("held", strHeld);
    EXPECT_TRUE(ThrowAndCatch(-1));  // and this thread, after them all
}

#ifdef _WIN32
namespace {
long long HeapInUse() {
    HANDLE ahHeaps[64];
    const DWORD nHeaps = GetProcessHeaps(64, ahHeaps);
    long long nBytes = 0;
    for (DWORD i = 0; i < nHeaps && i < 64; ++i) {
        if (!HeapLock(ahHeaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(ahHeaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) nBytes += (long long)entry.cbData;
        HeapUnlock(ahHeaps[i]);
    }
    return nBytes;
}

DWORD WINAPI ThrowOnce(void* pOk) {
    *static_cast<bool*>(pOk) = ThrowAndCatch(7);
    return 0;
}

// One thread at a time, through the system alone: nothing but the record is
// made per thread by this program.
bool RunThrowingThread() {
    bool bOk = false;
    const HANDLE hThread = CreateThread(nullptr, 0, ThrowOnce, &bOk, 0, nullptr);
    if (!hThread) return false;
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    return bOk;
}
}  // namespace

TEST(ExceptionRecords, ThreadsThatEndLeaveNoRecordBehind) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(RunThrowingThread());  // the system's first-use caches
    const long long nBefore = HeapInUse();
    constexpr int THREADS = 500;
    for (int i = 0; i < THREADS; ++i) ASSERT_TRUE(RunThrowingThread());
    const long long nAfter = HeapInUse();
    // A record left by every thread would add 16 bytes each at least; half
    // of that leaves room for the system's own caches.
    EXPECT_LT(nAfter - nBefore, THREADS * 8) << nBefore << " before, " << nAfter << " after";
}
#endif
