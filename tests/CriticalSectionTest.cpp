#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/OsSync.h"

// The catalogue's loader takes its map lock four deep on one thread while
// lookups on other threads wait for it: the lock must be both recursive and
// exclusive.
TEST(CriticalSectionTest, NestedHoldsExcludeOtherThreads) {
    CCriticalSection cs;
    long nCounter = 0;  // plain: only the lock keeps the increments whole
    std::vector<long> vecSeenInside;
    constexpr int THREADS = 3, ROUNDS = 20000;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < THREADS; ++t) {
        vecThreads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                CScopedLock outer(cs);
                const long nBefore = nCounter;
                {
                    CScopedLock inner(cs);
                    CScopedLock innermost(cs);
                    ++nCounter;
                }
                // Still held after the inner releases: nobody else got in.
                EXPECT_EQ(nBefore + 1, nCounter);
            }
        });
    }
    for (auto& t : vecThreads) t.join();
    EXPECT_EQ(long(THREADS) * ROUNDS, nCounter);
}

namespace {
// Asked from another thread, which never waits: a held lock says no at once.
bool OtherThreadCanTake(CCriticalSection& cs) {
    bool bTook = false;
    std::thread([&] {
        bTook = cs.TryLock();
        if (bTook) cs.Unlock();
    }).join();
    return bTook;
}
}  // namespace

TEST(CriticalSectionTest, FreeAfterAsManyReleasesAsTakes) {
    CCriticalSection cs;
    EXPECT_TRUE(OtherThreadCanTake(cs));
    cs.Lock();
    cs.Lock();
    EXPECT_TRUE(cs.TryLock()) << "the holder takes it again without waiting";
    cs.Unlock();
    cs.Unlock();
    EXPECT_FALSE(OtherThreadCanTake(cs)) << "free after one release of two";

    // A thread that waits in Lock gets in after the last release, not before.
    std::atomic<bool> bStarted{false}, bReleased{false};
    bool bInAfterRelease = false;
    std::thread other([&] {
        bStarted = true;
        CScopedLock lock(cs);
        bInAfterRelease = bReleased.load();
    });
    while (!bStarted) std::this_thread::yield();
    EXPECT_FALSE(OtherThreadCanTake(cs));
    bReleased = true;
    cs.Unlock();
    other.join();
    EXPECT_TRUE(bInAfterRelease);
    EXPECT_TRUE(OtherThreadCanTake(cs));
}
