// The thread id and the local time of a log line, both cached per thread by
// the POSIX backend, still answer as the system does.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "ChildProcess.h"
#include "platform/OsSystem.h"

TEST(ThreadClock, ThreadIdIsTheSystemsInEveryThreadAndAfterAFork) {
    const uint32_t dwMain = OsGetCurrentThreadId();
    EXPECT_EQ(uint32_t(syscall(SYS_gettid)), dwMain);
    EXPECT_EQ(dwMain, OsGetCurrentThreadId());
    uint32_t dwOther = 0, dwOtherSystem = 0;
    std::thread([&] {
        dwOther = OsGetCurrentThreadId();
        dwOtherSystem = uint32_t(syscall(SYS_gettid));
    }).join();
    EXPECT_EQ(dwOtherSystem, dwOther);
    EXPECT_NE(dwMain, dwOther);

    // The child's only thread has an id of its own, not its parent's cached one.
    const int nStatus =
        childtest::RunInChild([] { return OsGetCurrentThreadId() == uint32_t(syscall(SYS_gettid)) ? 0 : 1; });
    EXPECT_TRUE(nStatus >= 0 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
}

namespace {
bool SameAsCLibrary(const SLocalTime& st, int64_t nMs) {
    const int64_t nSecond = nMs / 1000 - (nMs % 1000 < 0 ? 1 : 0);
    const time_t t = time_t(nSecond);
    tm lt{};
    if (!localtime_r(&t, &lt)) return false;
    return st.wYear == lt.tm_year + 1900 && st.wMonth == lt.tm_mon + 1 && st.wDay == lt.tm_mday &&
           st.wDayOfWeek == lt.tm_wday && st.wHour == lt.tm_hour && st.wMinute == lt.tm_min &&
           st.wSecond == lt.tm_sec && st.wMilliseconds == nMs - nSecond * 1000;
}

int64_t s_nClockMs = 0;
}  // namespace

TEST(ThreadClock, LocalTimeIsTheCLibrarysForThisSecond) {
    // The system's clock once: time() reads a coarser clock that can lag a
    // tick behind, so the precise one brackets the call.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t nBefore = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    SLocalTime st{};
    OsGetLocalTime(st);
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t nAfter = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    bool bMatched = false;
    for (int64_t nMs = nBefore; nMs <= nAfter && !bMatched; ++nMs) bMatched = SameAsCLibrary(st, nMs);
    EXPECT_TRUE(bMatched) << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;

    // Then instants through the clock seam, in an order that makes the
    // per-thread cache of the last second hit, move on, and go back.
    struct SRestore {
        ~SRestore() { OsSetClockHook(nullptr); }
    } restore;
    OsSetClockHook([] { return s_nClockMs; });
    const int64_t aInstants[] = {
        1700000000000,  // 2023-11-14 22:13:20.000 UTC
        1700000000999,  // same second: the cached conversion, new milliseconds
        1700000001000,  // the next second
        1700000000500,  // back to the one before
        1704067199999,  // the last millisecond of 2023 (UTC)
        1704067200000,  // the first of 2024
        1709208000123,  // 2024-02-29, a leap day
        -1,             // the last millisecond before 1970: the second below, not 0
        0,
        4102444800001,  // 2100-01-01, past the 32-bit time_t
    };
    for (const int64_t nMs : aInstants) {
        s_nClockMs = nMs;
        OsGetLocalTime(st);
        EXPECT_TRUE(SameAsCLibrary(st, nMs)) << nMs << ": " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " "
                                             << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "."
                                             << st.wMilliseconds;
    }
}
