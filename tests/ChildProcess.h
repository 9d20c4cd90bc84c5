// Child processes for the tests that need one (POSIX only): a piece of the
// test run in a forked copy of this process, or a program started with its
// outputs where the test wants them. One place for fork and exec, for what
// buffered output must not be written twice, and for reaping what is left.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace childtest {

// What this process has buffered goes out now, not once more from the child.
inline void FlushBeforeFork() {
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
}

// Runs fn in a forked copy of this process, which exits with fn's result, and
// waits for it. Returns the wait status (WIFEXITED and the like), or -1 when
// no child could be made; pPid, when given, receives the child's id.
inline int RunInChild(const std::function<int()>& fn, pid_t* pPid = nullptr) {
    FlushBeforeFork();
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    if (pPid) *pPid = pid;
    int nStatus = 0;
    if (pid < 0 || waitpid(pid, &nStatus, 0) != pid) return -1;
    return nStatus;
}

// A program started in a child process; killed and reaped with the object if
// it still runs.
class CChild {
public:
    CChild() = default;
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    ~CChild() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

    // vecArgv[0] is the program's path. Standard output and error go to fdOut
    // and fdErr where given (-1: this process's own); the child closes both
    // descriptors' copies once it has them in place.
    bool Start(std::vector<std::string> vecArgv, int fdOut = -1, int fdErr = -1) {
        std::vector<char*> vecPointers;
        for (std::string& str : vecArgv) vecPointers.push_back(str.data());
        vecPointers.push_back(nullptr);
        FlushBeforeFork();
        m_pid = fork();
        if (m_pid == 0) {
            if (fdOut >= 0) dup2(fdOut, 1);
            if (fdErr >= 0) dup2(fdErr, 2);
            execv(vecPointers[0], vecPointers.data());
            _exit(127);
        }
        return m_pid > 0;
    }

    // Runs fn in a forked copy of this process, which exits with fn's
    // result: a process of the test's own, whatever process the test runs
    // under (process 1 of a namespace has no parent to borrow).
    bool Run(const std::function<int()>& fn) {
        FlushBeforeFork();
        m_pid = fork();
        if (m_pid == 0) _exit(fn());
        return m_pid > 0;
    }

    // Waits for its end: the exit status, 128 + the signal that ended it, or
    // -1 when it never started.
    int Wait() {
        if (m_pid <= 0) return -1;
        int nStatus = 0;
        const bool bReaped = waitpid(m_pid, &nStatus, 0) == m_pid;
        m_pid = 0;
        return bReaped ? ExitOf(nStatus) : -1;
    }

    // As Wait, for nMilliseconds at most: -1 when it still runs then (and it
    // is left running).
    int WaitFor(int nMilliseconds) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
        while (m_pid > 0) {
            int nStatus = 0;
            const pid_t pid = waitpid(m_pid, &nStatus, WNOHANG);
            if (pid == m_pid) {
                m_pid = 0;
                return ExitOf(nStatus);
            }
            if (pid < 0 || std::chrono::steady_clock::now() > tEnd) return -1;
            usleep(1000);
        }
        return -1;
    }

    pid_t Pid() const { return m_pid; }

private:
    static int ExitOf(int nStatus) { return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus); }

    pid_t m_pid = 0;
};

// A process that ran and has ended, reaped: its id, which nothing holds until
// the system hands it out again. fnWhileAlive, when given, sees the process
// while it still runs (to read its start time). -1 when none could be made.
inline pid_t EndedProcess(const std::function<void(pid_t)>& fnWhileAlive = nullptr) {
    int afd[2];
    if (pipe(afd) != 0) return -1;
    CChild child;
    const bool bStarted = child.Run([&afd] {
        char c;
        close(afd[1]);
        (void)!read(afd[0], &c, 1);  // runs until the test has seen it
        return 0;
    });
    close(afd[0]);
    const pid_t pid = child.Pid();
    if (bStarted && fnWhileAlive) fnWhileAlive(pid);
    close(afd[1]);
    return bStarted && child.Wait() == 0 ? pid : -1;
}

}  // namespace childtest
