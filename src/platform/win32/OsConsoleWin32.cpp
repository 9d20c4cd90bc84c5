/*
 * Console plumbing for Win32: setting a C runtime stream to binary mode, telling whether stdout or
 * stderr is a console that can take escape sequences (turning virtual-terminal processing on where
 * it is off), passing Ctrl+C, Ctrl+Break and console close to one registered handler, and
 * diverting stdout to a file or to stderr for an object's lifetime.
 */
#ifndef _WIN32
#error "Win32 backend built for another system"
#endif
#include "platform/win32/OsWin32.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/OsConsole.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {
void (*volatile s_pfnInterrupt)() = nullptr;

BOOL WINAPI OnConsoleCtrl(DWORD dwType) {
    switch (dwType) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            // With no handler set, FALSE passes the event on to the next handler in the chain;
            // with one set, TRUE claims it.
            if (void (*pfn)() = s_pfnInterrupt) {
                pfn();
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}
}  // namespace

void OsSetBinaryStream(int nStream) { _setmode(nStream, _O_BINARY); }

bool OsIsTerminal(int nStream) {
    const HANDLE h = GetStdHandle(nStream == OS_STDERR ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD dwMode = 0;
    if (!OsIsValidHandle(h) || !GetConsoleMode(h, &dwMode)) return false;  // a file or a pipe
    if (dwMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(h, dwMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void OsSetInterruptHandler(void (*pfnHandler)()) {
    s_pfnInterrupt = pfnHandler;
    // The routine is registered when a handler is given and removed when it is null.
    SetConsoleCtrlHandler(&OnConsoleCtrl, pfnHandler ? TRUE : FALSE);
}

COsStdoutDiverted::COsStdoutDiverted(const char* pszFile) {
    // Flushed first so text buffered for the old target does not land in the new one.
    fflush(stdout);
    m_nSaved = _dup(OS_STDOUT);
    const int nTarget = pszFile ? _open(pszFile, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_NOINHERIT, _S_IREAD | _S_IWRITE)
                                : _dup(OS_STDERR);
    // If either descriptor could not be had, stdout stays where it was; the destructor restores
    // only when a saved copy exists.
    if (m_nSaved >= 0 && nTarget >= 0) _dup2(nTarget, OS_STDOUT);
    if (nTarget >= 0) _close(nTarget);
}

COsStdoutDiverted::~COsStdoutDiverted() {
    fflush(stdout);
    if (m_nSaved < 0) return;
    _dup2(m_nSaved, OS_STDOUT);
    _close(m_nSaved);
}
