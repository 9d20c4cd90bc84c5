// The console of a tool: whether an output stream is a terminal that shows
// colour, standard output sent elsewhere for a while, and the user's
// interrupt (Ctrl-C). Tools only; the library uses none of them.
#pragma once

// Standard streams, in the C library's numbering.
constexpr int OS_STDOUT = 1;
constexpr int OS_STDERR = 2;

// True when the stream is a terminal that takes ANSI colour sequences; on a
// Windows console this switches such sequences on first, and says false when
// the console cannot take them.
bool OsIsTerminal(int nStream);

// Makes a standard stream pass bytes unchanged: a list file written to
// standard output must not have its "\n" bytes turned into "\r\n". Call it
// before the first write. Nothing to do where streams are binary anyway.
void OsSetBinaryStream(int nStream);

// Calls pfnHandler when the user interrupts (Ctrl-C, Ctrl-Break, SIGTERM)
// instead of ending the process. The handler runs in a signal context or on a
// thread of the system: it may only set a flag. Blocking waits of the caller
// are not cut short: poll the flag at intervals.
void OsSetInterruptHandler(void (*pfnHandler)());

// Standard output sent elsewhere for as long as this lives, and back at its
// end: to standard error (pszFile null), or to a new file at pszFile (a core
// path; the user's alone). A tool that runs the library's code in its own
// process keeps the library's log lines off its own output so.
class COsStdoutDiverted {
public:
    explicit COsStdoutDiverted(const char* pszFile);
    ~COsStdoutDiverted();
    COsStdoutDiverted(const COsStdoutDiverted&) = delete;
    COsStdoutDiverted& operator=(const COsStdoutDiverted&) = delete;

private:
    int m_nSaved = -1;  // the original standard output, -1 when it could not be kept
};
