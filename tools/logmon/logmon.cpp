// logmon: follows the live log channel of a host program.
//
// CHANNEL is the host executable's name up to its first dot, with or without
// the leading backslash ("host", "\host", "Host.exe" all follow \host). Lines
// go to standard output as the hosts log them; notices go to standard error,
// the first being "logmon: following \host" once the monitor is in place.
//
// logmon never makes the channel's objects: a monitor that made them would
// own them, and a host of another user would then find its channel taken.
// Before any host has opened the channel it says so once and waits (or, with
// --no-wait, stops). The block is opened for reading only: a monitor can
// neither forge nor wipe lines. Control bytes in a slot are shown escaped
// (VisibleText.h). When the block belongs to another user (a root monitor,
// say), logmon says whose it is. A block that shrinks while it is followed
// ends the run with a message. Every line it could not show is reported.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "HalvexVersion.h"
#include "RingReader.h"
#include "VisibleText.h"
#include "log/LogChannel.h"
#include "log/Logger.h"
#include "platform/AnsiText.h"
#include "platform/OsConsole.h"
#include "platform/OsShared.h"
#include "platform/OsSystem.h"

namespace {
constexpr int EXIT_OK = 0;
constexpr int EXIT_STOPPED = 1;  // timeout before --count, no channel, a block that shrank

// Between polls of the ring, and the interval of the interrupt and timeout checks.
constexpr uint32_t POLL_MS = 100;
// Between looks at a channel that does not exist yet. Windows drops the
// objects with their last handle: a host that came and went between two
// looks would leave nothing to see.
constexpr uint32_t LOOK_MS = 10;
// A block found shorter than a channel's while the host is still sizing it.
constexpr int64_t SIZING_GRACE_MS = 1000;

std::atomic<bool> s_bInterrupted{false};

void OnInterrupt() { s_bInterrupted.store(true); }

struct SOptions {
    std::string strChannel;
    std::string strHost;  // as the operator named it, for the notices
    uint32_t dwLevelMask = 0xFFFFFFFFu;
    long nCount = -1;
    double dTimeout = -1;
    bool bHistory = false;
    bool bNoWait = false;
    std::string strColor = "auto";
};

bool EqualsNoCase(const char* a, const char* b, size_t nLength) {
    for (size_t i = 0; i < nLength; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]) || !b[i]) return false;
    }
    return b[nLength] == 0;
}

// "Error,Warning", "Error+Trace", "40", "0x28" or a mix; 0 when none is valid.
uint32_t ParseLevels(const char* pszText) {
    static const uint32_t s_adwLevels[] = {Startup, Shutdown, Info, Warning, Trace, Error, Debug};
    uint32_t dwMask = 0;
    const char* p = pszText;
    while (*p) {
        size_t n = strcspn(p, ",+|");
        if (n > 0) {
            bool bFound = false;
            for (uint32_t dwLevel : s_adwLevels)
                if (EqualsNoCase(p, LogLevelName(dwLevel), n)) {
                    dwMask |= dwLevel;
                    bFound = true;
                }
            if (!bFound) {
                const std::string strPiece(p, n);
                char* pEnd = nullptr;
                const unsigned long ulValue = strtoul(strPiece.c_str(), &pEnd, 0);
                if (pEnd == strPiece.c_str() || *pEnd) return 0;
                dwMask |= uint32_t(ulValue);
            }
        }
        p += n;
        if (*p) ++p;
    }
    return dwMask;
}

// False when the run ends here (help, version, a bad command line), with
// its exit status in nExit and the message printed.
bool ParseArgs(int argc, char** argv, SOptions& opt, int& nExit) {
    CLI::App app{"Follows the live log channel of a host program."};
    app.set_version_flag("--version", "logmon " HALVEX_VERSION);
    std::string strLevel;
    app.add_option("channel", opt.strHost, "Host executable name up to its first dot: host, \\host or Host.exe")
        ->required();
    app.add_option("--level", strLevel, "Levels to show: names joined by ',' (Error,Warning) or a mask (40, 0x28)");
    app.add_option("--count", opt.nCount, "Stop after N lines")->check(CLI::PositiveNumber);
    app.add_option("--timeout", opt.dTimeout, "Stop after S seconds (exit 1 if --count was not reached)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--history", opt.bHistory, "Show the lines already in the ring first");
    app.add_flag("--no-wait", opt.bNoWait, "Exit 1 at once when no host has opened the channel yet");
    app.add_option("--color,--colour", opt.strColor, "Colour by level: auto (a terminal without NO_COLOR), always, never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app.footer(
        "Lines go to standard output, notices and lost-line reports to standard error.\n"
        "Exit status: 0 after Ctrl-C, after N lines with --count, or at the end of --timeout\n"
        "without --count; 1 when --timeout ends before N lines, the channel does not exist\n"
        "(with --no-wait) or cannot be opened, or its block shrank; 2 for a bad command line.");
    if (!ParseCommandLine(app, argc, argv, nExit)) return false;
    nExit = EXIT_USAGE;
    if (!strLevel.empty()) {
        opt.dwLevelMask = ParseLevels(strLevel.c_str());
        if (!opt.dwLevelMask) {
            fprintf(stderr, "logmon: --level: not a level name or mask: %s\n", strLevel.c_str());
            return false;
        }
    }
    // As the host's logger names it: "\host", "host" and "Host.exe" all give "\host".
    opt.strChannel = LogChannelNameOf(opt.strHost.c_str());
    if (opt.strChannel.size() < 2 || opt.strChannel.size() >= LOG_CHANNEL_NAME) {
        fprintf(stderr, "logmon: not a host name: %s\n", opt.strHost.c_str());
        return false;
    }
    opt.strHost = opt.strChannel.substr(1);
    return true;
}

bool UseColour(const std::string& strColor) {
    if (strColor != "auto") return strColor == "always";
    const char* pszNoColor = getenv("NO_COLOR");
    return OsIsTerminal(OS_STDOUT) && !(pszNoColor && *pszNoColor);
}

const char* LevelColour(uint32_t dwLevel) {
    if (dwLevel & Error) return "\x1b[31m";
    if (dwLevel & Warning) return "\x1b[33m";
    if (dwLevel & (Startup | Shutdown)) return "\x1b[32m";
    if (dwLevel & (Trace | Debug)) return "\x1b[90m";
    return nullptr;
}

void PrintLine(uint32_t dwLevel, const char* pszText, bool bColour) {
    const std::string strText = VisibleText(pszText);
    const char* pszColour = bColour ? LevelColour(dwLevel) : nullptr;
    if (!pszColour) {
        fputs(strText.c_str(), stdout);
        return;
    }
    // Ends with "\n": colour what precedes it.
    fputs(pszColour, stdout);
    fwrite(strText.data(), 1, strText.size() - 1, stdout);
    fputs("\x1b[0m\n", stdout);
}

const char* OpenFailure(uint32_t dwError) {
    switch (dwError) {
        case OS_ERROR_ACCESS_DENIED: return "access denied (it belongs to another user)";
        case OS_ERROR_BAD_LENGTH: return "its block is shorter than a channel's";
        default: return "the system refused it";
    }
}

// Every line the reader could not hand over, said on standard error.
void ReportLoss(const SRingLoss& loss) {
    if (!loss.Any()) return;
    fflush(stdout);
    if (loss.qOverwritten)
        fprintf(stderr, "logmon: %llu lines were lost: the hosts wrote over them before they could be read\n",
                static_cast<unsigned long long>(loss.qOverwritten));
    if (loss.nUnfinished)
        fprintf(stderr, "logmon: %u lines were lost: a writer claimed their slots and never finished them\n",
                loss.nUnfinished);
    if (loss.bUncounted)
        fputs("logmon: lines were lost: the ring went round or was reset since the last read, and how many "
              "lines that cost is unknown (a writer that keeps no count, or a host that opened the channel)\n",
              stderr);
    fflush(stderr);
}

using Clock = std::chrono::steady_clock;

uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The ring as it stands, copied out of the block. False when the block no
// longer holds it.
bool TakeSnapshot(const CSharedMemory& mem, SRingHeader& ring) {
    return TakeRingSnapshot(
        [&mem](void* pDest, uint32_t dwOffset, uint32_t dwCount) { return mem.Read(pDest, dwOffset, dwCount) != 0; },
        ring);
}

SRingHeader s_ring;  // too big for the stack

// The end of the run: --timeout's deadline, or Ctrl-C.
class CRunEnd {
public:
    explicit CRunEnd(double dTimeout) : m_qEnd(dTimeout > 0 ? NowMs() + uint64_t(dTimeout * 1000) : 0) {}
    int64_t TimeLeft() const { return m_qEnd ? int64_t(m_qEnd - NowMs()) : INT64_MAX; }
    bool Reached() const { return TimeLeft() <= 0 || s_bInterrupted.load(); }
    // Stopped by Ctrl-C, or by the deadline where --count asked for no number of lines.
    static int Status(const SOptions& opt) { return s_bInterrupted.load() || opt.nCount <= 0 ? EXIT_OK : EXIT_STOPPED; }

private:
    uint64_t m_qEnd;  // 0: none
};

// Opens the channel's block for reading, looking again until a host has made
// it (unless --no-wait). False with the exit status when the run ends here;
// bWaited tells whether the channel was missing at first.
bool OpenChannel(const SOptions& opt, const CRunEnd& end, CSharedMemory& mem, bool& bWaited, int& nExit) {
    char szMem[LOG_CHANNEL_OBJECT_NAME], szEvent[LOG_CHANNEL_OBJECT_NAME];
    LogChannelObjectNames(opt.strChannel.c_str(), szMem, szEvent);
    const std::string strMem = szMem;
    uint64_t qShortSince = 0;
    nExit = EXIT_STOPPED;
    while (!mem.OpenExistingToRead(strMem.c_str(), RING_BLOCK_SIZE)) {
        const uint32_t dwError = OsGetLastError();
        // A host sizes the block right after it makes it.
        const bool bBeingMade = dwError == OS_ERROR_BAD_LENGTH &&
                                (qShortSince == 0 || int64_t(NowMs() - qShortSince) < SIZING_GRACE_MS);
        if (dwError == OS_ERROR_BAD_LENGTH && qShortSince == 0) qShortSince = NowMs();
        if (dwError != OS_ERROR_FILE_NOT_FOUND && !bBeingMade) {
            fprintf(stderr, "logmon: cannot open the channel %s: %s\n", opt.strChannel.c_str(), OpenFailure(dwError));
            return false;
        }
        if (opt.bNoWait) {
            fprintf(stderr, "logmon: host %s's channel does not exist: no host of that name has opened it yet\n",
                    opt.strHost.c_str());
            return false;
        }
        if (!bWaited) {
            fprintf(stderr, "logmon: waiting for host %s's channel\n", opt.strHost.c_str());
            fflush(stderr);
            bWaited = true;
        }
        const int64_t nLeft = end.TimeLeft();
        if (end.Reached()) {
            nExit = CRunEnd::Status(opt);
            return false;
        }
        OsSleep(uint32_t(nLeft < LOOK_MS ? nLeft : LOOK_MS));
    }
    if (!mem.Map() || !TakeSnapshot(mem, s_ring)) {
        fprintf(stderr, "logmon: cannot open the channel %s: %s\n", opt.strChannel.c_str(),
                OpenFailure(OsGetLastError()));
        return false;
    }
    const std::string strOwner = mem.ForeignOwner();
    if (!strOwner.empty())
        fprintf(stderr, "logmon: the channel %s belongs to %s, not to you\n", opt.strChannel.c_str(), strOwner.c_str());
    return true;
}

// Hands every new line of the ring to the output until --count, --timeout or
// Ctrl-C; bFromStart shows the lines already there too. Returns the exit status.
int Follow(const SOptions& opt, const CRunEnd& end, const CSharedMemory& mem, bool bFromStart, bool bColour) {
    // Without the event (not made yet, or another user's that this one may
    // not wait on) the polls below still read the ring; it is sought again.
    char szMem[LOG_CHANNEL_OBJECT_NAME], szEvent[LOG_CHANNEL_OBJECT_NAME];
    LogChannelObjectNames(opt.strChannel.c_str(), szMem, szEvent);
    const std::string strEvent = szEvent;
    CNamedEvent event;
    event.OpenExistingToWait(strEvent.c_str());

    CRingReader reader(&s_ring);
    reader.Start(bFromStart, NowMs());
    fprintf(stderr, "logmon: following %s\n", opt.strChannel.c_str());
    fflush(stderr);

    long nPrinted = 0;
    bool bPending = bFromStart;
    for (;;) {
        // The end of --timeout or Ctrl-C still takes one last look: what the
        // hosts posted before it is shown, however late the process ran.
        const int64_t nLeft = end.TimeLeft();
        const bool bLast = end.Reached();
        const uint32_t dwWait = uint32_t(nLeft < POLL_MS ? nLeft : POLL_MS);
        // A timeout polls too: the event wakes one waiter, and another monitor
        // of the same channel may have taken the set.
        if (!bPending && !bLast) {
            if (event.IsOpen() || event.OpenExistingToWait(strEvent.c_str()))
                event.Wait(dwWait);
            else
                OsSleep(dwWait);
        }
        bPending = false;
        if (!TakeSnapshot(mem, s_ring)) {
            fflush(stdout);
            fprintf(stderr, "logmon: the block of %s shrank to %lld bytes while it was followed; stopping\n",
                    opt.strChannel.c_str(), static_cast<long long>(mem.GetSize()));
            return EXIT_STOPPED;
        }
        const SRingLoss loss = reader.Poll(
            [&](uint32_t dwLevel, const char* pszText) {
                if (!(dwLevel & opt.dwLevelMask)) return;
                if (opt.nCount > 0 && nPrinted >= opt.nCount) return;
                PrintLine(dwLevel, pszText, bColour);
                ++nPrinted;
            },
            NowMs());
        ReportLoss(loss);
        fflush(stdout);
        if (opt.nCount > 0 && nPrinted >= opt.nCount) return EXIT_OK;
        if (bLast) break;
    }
    if (const uint32_t nPending = reader.PendingLines())
        fprintf(stderr, "logmon: %u lines were still being written when logmon stopped\n", nPending);
    return CRunEnd::Status(opt);
}
}  // namespace

int main(int argc, char** argv) {
    SOptions opt;
    int nExit = EXIT_OK;
    if (!ParseArgs(argc, argv, opt, nExit)) return nExit;
    const bool bColour = UseColour(opt.strColor);
    OsSetInterruptHandler(&OnInterrupt);
    const CRunEnd end(opt.dTimeout);
    CSharedMemory mem;
    bool bWaited = false;
    if (!OpenChannel(opt, end, mem, bWaited, nExit)) return nExit;
    // A channel that appeared while logmon waited holds only lines logged
    // since: all of them are shown.
    return Follow(opt, end, mem, opt.bHistory || bWaited, bColour);
}
