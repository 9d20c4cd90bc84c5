// A user's program: includes the installed header and calls both exports by
// their names, linked at build time. Another program may be running the
// client view on this machine, so it checks only answers that hold whatever
// the catalogue holds.
#include <HalvexDll.h>

#include <cstdio>
#include <cstring>

int main() {
    Reset();
    char szBuf[16];
    std::memset(szBuf, 'x', sizeof(szBuf));
    if (GetPkgFullPath(1001, nullptr, sizeof(szBuf)) != 0) {
        std::puts("consumer: a null buffer answered 1");
        return 1;
    }
    if (GetPkgFullPath(1001, szBuf, 0) != 0 || szBuf[0] != 'x') {
        std::puts("consumer: a buffer of 0 bytes answered 1 or was written");
        return 1;
    }
    const int nResult = GetPkgFullPath(1001, szBuf, sizeof(szBuf));
    if (nResult != 0 && nResult != 1) {
        std::printf("consumer: GetPkgFullPath answered %d\n", nResult);
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
