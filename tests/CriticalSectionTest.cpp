#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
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

TEST(CriticalSectionTest, FreeAfterAsManyReleasesAsTakes) {
    CCriticalSection cs;
    cs.Lock();
    cs.Lock();
    cs.Unlock();
    std::atomic<bool> bGot{false};
    std::thread other([&] {
        CScopedLock lock(cs);  // waits for the last release below
        bGot = true;
    });
    // Give the other thread time to try: one take is still outstanding, so
    // it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bGot.load());
    cs.Unlock();
    other.join();
    EXPECT_TRUE(bGot);
}

// The process-wide objects are function-local statics (the logger, its
// creation lock, the catalogue lock), and on Windows the library brings its
// own guard for them: threads that come to one together get one object,
// built once, and none of them uses it before it is built.
TEST(CriticalSectionTest, FunctionLocalStaticIsBuiltOnceWhenThreadsComeTogether) {
    static std::atomic<int> s_nBuilt{0};
    struct SSlow {
        SSlow() {
            ++s_nBuilt;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            nReady = 7;
        }
        int nReady = 0;
    };
    auto fnGet = []() -> SSlow& {
        static SSlow s_slow;
        return s_slow;
    };
    constexpr int THREADS = 8;
    std::atomic<int> nSawBuilt{0};
    std::atomic<bool> bGo{false};
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < THREADS; ++i)
        vecThreads.emplace_back([&] {
            while (!bGo.load()) std::this_thread::yield();
            if (fnGet().nReady == 7) ++nSawBuilt;
        });
    bGo = true;
    for (std::thread& t : vecThreads) t.join();
    EXPECT_EQ(1, s_nBuilt.load());
    EXPECT_EQ(THREADS, nSawBuilt.load());
}

// A constructor that raises leaves the object unbuilt: the next caller builds it.
TEST(CriticalSectionTest, FunctionLocalStaticIsBuiltAgainAfterItsConstructorRaised) {
    static int s_nTries = 0;
    struct SFlaky {
        SFlaky() {
            if (++s_nTries == 1) throw std::runtime_error("first try");
        }
    };
    auto fnGet = []() -> SFlaky& {
        static SFlaky s_flaky;
        return s_flaky;
    };
    EXPECT_THROW(fnGet(), std::runtime_error);
    SFlaky* pFirst = &fnGet();
    EXPECT_EQ(pFirst, &fnGet());
    EXPECT_EQ(2, s_nTries);
}
