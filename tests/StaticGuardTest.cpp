// The guards of function-local statics. On Windows the DLL brings its own
// (src/platform/win32/dllruntime/StaticGuards.cpp): there this program is
// linked with those, apart from the unit tests that run the unload entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

// The process-wide objects are function-local statics (the logger, its
// creation lock, the catalogue lock), and on Windows the library brings its
// own guard for them: threads that come to one together get one object,
// built once, and none of them uses it before it is built.
TEST(StaticGuardTest, BuiltOnceWhenThreadsComeTogether) {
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
TEST(StaticGuardTest, BuiltAgainAfterItsConstructorRaised) {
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
