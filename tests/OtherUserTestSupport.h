// A second user for tests that need one: a forked child drops to a user id
// that no account on the machine has, runs a piece of the test and exits with
// its result. Only root can change user; elsewhere such tests are skipped.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ChildProcess.h"

namespace othertest {

// A user id without an account, so that it owns nothing but what a test makes.
inline uid_t UnusedUid() {
    for (uid_t uid = 61000; uid < 65000; ++uid)
        if (!getpwuid(uid)) return uid;
    return 0;
}

inline bool CanActAsOtherUser() { return geteuid() == 0 && UnusedUid() != 0; }
constexpr const char* NO_OTHER_USER = "needs root to act as a second user (setresuid to an unused uid)";

// Runs fn as the unused user in a child process; its exit status, or -1 when
// the child could not change user or did not end normally.
inline int RunAsOtherUser(const std::function<int()>& fn) {
    const uid_t uid = UnusedUid();
    const int nStatus = childtest::RunInChild([uid, &fn] {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 255;
        return fn();
    });
    if (nStatus < 0 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) == 255) return -1;
    return WEXITSTATUS(nStatus);
}

}  // namespace othertest
