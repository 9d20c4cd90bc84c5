// The thread id and the local time of a log line, both cached per thread by
// the POSIX backend, still answer as the system does.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <thread>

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
    const pid_t pid = fork();
    if (pid == 0) _exit(OsGetCurrentThreadId() == uint32_t(syscall(SYS_gettid)) ? 0 : 1);
    int nStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
}

TEST(ThreadClock, LocalTimeIsTheCLibrarysForThisSecond) {
    for (int i = 0; i < 3; ++i) {
        // time() reads a coarser clock that can lag a tick behind: the precise one.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const time_t tBefore = ts.tv_sec;
        SLocalTime st{};
        OsGetLocalTime(st);
        clock_gettime(CLOCK_REALTIME, &ts);
        const time_t tAfter = ts.tv_sec;
        bool bMatched = false;
        for (time_t t = tBefore; t <= tAfter; ++t) {
            tm lt{};
            localtime_r(&t, &lt);
            bMatched |= st.wYear == lt.tm_year + 1900 && st.wMonth == lt.tm_mon + 1 && st.wDay == lt.tm_mday &&
                        st.wDayOfWeek == lt.tm_wday && st.wHour == lt.tm_hour && st.wMinute == lt.tm_min &&
                        st.wSecond == lt.tm_sec;
        }
        EXPECT_TRUE(bMatched) << st.wHour << ":" << st.wMinute << ":" << st.wSecond;
        EXPECT_LT(st.wMilliseconds, 1000);
        usleep(400000);  // the next round is likely in another second: the cache moves on
    }
}
