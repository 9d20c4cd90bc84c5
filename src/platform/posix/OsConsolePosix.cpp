/*
 * Console services for the POSIX build: whether a stream is a capable terminal, one interrupt
 * callback run on SIGINT and SIGTERM, and stdout diverted to a file or stderr until the diverting
 * object is destroyed.
 */
#ifdef _WIN32
#error "POSIX backend built for Windows"
#endif

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/OsConsole.h"
#include "platform/posix/OsPosix.h"

namespace {
void (*volatile s_pfnInterrupt)() = nullptr;

void OnSignal(int) {
    // Read once into a local, so a handler cleared between the test and the call is never called.
    if (void (*pfn)() = s_pfnInterrupt) pfn();
}
}  // namespace

bool OsIsTerminal(int nStream) {
    if (!isatty(nStream)) return false;
    const char* pszTerm = getenv("TERM");
    return !pszTerm || strcmp(pszTerm, "dumb") != 0;
}

void OsSetBinaryStream(int) {}

void OsSetInterruptHandler(void (*pfnHandler)()) {
    s_pfnInterrupt = pfnHandler;
    struct sigaction sa {};
    sa.sa_handler = pfnHandler ? &OnSignal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

COsStdoutDiverted::COsStdoutDiverted(const char* pszFile) {
    // Buffered output still goes where stdout pointed before the switch.
    fflush(stdout);
    m_nSaved = dup(STDOUT_FILENO);
    const int nTarget = pszFile ? open(OsToNativePath(pszFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                                : dup(STDERR_FILENO);
    // Without a saved descriptor the destructor could not restore stdout, so nothing is diverted.
    if (m_nSaved >= 0 && nTarget >= 0) dup2(nTarget, STDOUT_FILENO);
    if (nTarget >= 0) close(nTarget);
}

COsStdoutDiverted::~COsStdoutDiverted() {
    fflush(stdout);
    if (m_nSaved < 0) return;
    dup2(m_nSaved, STDOUT_FILENO);
    close(m_nSaved);
}
