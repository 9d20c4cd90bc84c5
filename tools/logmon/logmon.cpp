// logmon: follows the live log channel of a host program.
//
//   logmon [--level LIST|MASK] [--count N] [--timeout S] [--history]
//          [--colour|--no-colour] CHANNEL
//
// CHANNEL is the host executable's name up to its first dot, with or without
// the leading backslash ("host", "\host", "Host.exe" all follow \host). Lines
// go to standard output as the hosts log them; notices go to standard error,
// the first being "logmon: following \host" once the monitor is in place.
//
// The block is opened for reading only: a monitor can neither forge nor wipe
// lines. Control bytes in a slot are shown escaped (VisibleText.h). When the
// block belongs to another user (a root monitor, say), logmon says whose it
// is. A block that shrinks while it is followed ends the run with a message.
//
// Exit status: 0 after Ctrl-C, after N lines with --count, or at the end of
// --timeout without --count; 1 when --timeout ends before N lines, the
// channel cannot be opened, or its block shrank; 2 for a bad command line.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HalvexVersion.h"
#include "RingReader.h"
#include "VisibleText.h"
#include "log/LogChannel.h"
#include "platform/AnsiText.h"
#include "log/Logger.h"
#include "platform/OsConsole.h"
#include "platform/OsShared.h"
#include "platform/OsSystem.h"

namespace {
std::atomic<bool> s_bInterrupted{false};

void OnInterrupt() { s_bInterrupted.store(true); }

struct SOptions {
    std::string strChannel;
    uint32_t dwLevelMask = 0xFFFFFFFFu;
    long nCount = -1;
    double dTimeout = -1;
    bool bHistory = false;
    int nColour = -1;  // -1: when standard output is a terminal
};

void Usage() {
    fputs("usage: logmon [--level LIST|MASK] [--count N] [--timeout S] [--history]\n"
          "              [--colour|--no-colour] CHANNEL\n"
          "       logmon --version\n"
          "  CHANNEL      host executable name up to its first dot: host or \\host\n"
          "  --level      levels to show: names joined by ',' (Error,Warning) or a mask (40, 0x28)\n"
          "  --count N    stop after N lines\n"
          "  --timeout S  stop after S seconds (status 1 if --count was not reached)\n"
          "  --history    show the lines already in the ring first\n",
          stderr);
}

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

// "\host", "host", "Host.exe" → "\host".
// As the library derives it: the backslash and the dot found stepping over
// double-byte characters, letters lowered in single-byte characters only.
std::string ChannelName(const char* pszArg) {
    const char* pszSlash = FindLastCharMb(pszArg, '\\');
    const char* pszName = pszSlash ? pszSlash + 1 : pszArg;
    const char* pszDot = FindCharMb(pszName, '.');
    std::string str = "\\" + (pszDot ? std::string(pszName, pszDot) : std::string(pszName));
    LowerAscii(str);
    return str;
}

int ParseArgs(int argc, char** argv, SOptions& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        const bool bHasValue = i + 1 < argc;
        if (strArg == "--level" && bHasValue) {
            opt.dwLevelMask = ParseLevels(argv[++i]);
            if (!opt.dwLevelMask) return 0;
        } else if (strArg == "--count" && bHasValue) {
            opt.nCount = strtol(argv[++i], nullptr, 10);
            if (opt.nCount <= 0) return 0;
        } else if (strArg == "--timeout" && bHasValue) {
            opt.dTimeout = strtod(argv[++i], nullptr);
            if (opt.dTimeout <= 0) return 0;
        } else if (strArg == "--history") {
            opt.bHistory = true;
        } else if (strArg == "--colour" || strArg == "--color") {
            opt.nColour = 1;
        } else if (strArg == "--no-colour" || strArg == "--no-color") {
            opt.nColour = 0;
        } else if (strArg.size() > 1 && strArg[0] == '-' && strArg[1] == '-') {
            return 0;
        } else if (opt.strChannel.empty()) {
            opt.strChannel = ChannelName(argv[i]);
            if (opt.strChannel.size() < 2 || opt.strChannel.size() >= LOG_CHANNEL_NAME) return 0;
        } else {
            return 0;
        }
    }
    return opt.strChannel.empty() ? 0 : 1;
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

// The ring as it stands, copied out of the block. False when the block no
// longer holds it.
bool TakeSnapshot(const CSharedMemory& mem, SRingHeader& ring) {
    return TakeRingSnapshot(
        [&mem](void* pDest, uint32_t dwOffset, uint32_t dwCount) { return mem.Read(pDest, dwOffset, dwCount) != 0; },
        ring);
}

SRingHeader s_ring;  // too big for the stack
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("logmon %s\n", HALVEX_VERSION);
        return 0;
    }
    SOptions opt;
    if (!ParseArgs(argc, argv, opt)) {
        Usage();
        return 2;
    }
    const bool bColour = opt.nColour < 0 ? OsIsTerminal(OS_STDOUT) : opt.nColour == 1;

    // A monitor may start before the host: a missing block is made (as this
    // user's, zeroed) and the host's open takes it over and zeroes it again.
    const std::string strMem = "Global" + opt.strChannel + ".mem";
    const std::string strEvent = "Global" + opt.strChannel + ".evt";
    CSharedMemory mem;
    if (!mem.OpenToRead(strMem.c_str(), RING_BLOCK_SIZE) || !mem.Map() || !TakeSnapshot(mem, s_ring)) {
        fprintf(stderr, "logmon: cannot open the channel %s: %s\n", opt.strChannel.c_str(),
                OpenFailure(OsGetLastError()));
        return 1;
    }
    const std::string strOwner = mem.ForeignOwner();
    if (!strOwner.empty())
        fprintf(stderr, "logmon: the channel %s belongs to %s, not to you\n", opt.strChannel.c_str(), strOwner.c_str());
    // Without the event (another user's that this one may not wait on) the
    // timeouts below still poll the ring.
    CNamedEvent event;
    const bool bEvent = event.OpenToWait(strEvent.c_str()) == 1;

    OsSetInterruptHandler(&OnInterrupt);
    CRingReader reader(&s_ring);
    reader.Start(opt.bHistory);
    fprintf(stderr, "logmon: following %s\n", opt.strChannel.c_str());
    fflush(stderr);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point tEnd =
        Clock::now() + std::chrono::milliseconds(opt.dTimeout > 0 ? long(opt.dTimeout * 1000) : 0);
    long nPrinted = 0;
    bool bPending = opt.bHistory;
    while (!s_bInterrupted.load()) {
        uint32_t dwWait = 100;  // also the interval of the interrupt and timeout checks
        if (opt.dTimeout > 0) {
            const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
            if (nLeft <= 0) break;
            if (nLeft < dwWait) dwWait = uint32_t(nLeft);
        }
        // A timeout polls too: the event wakes one waiter, and another monitor
        // of the same channel may have taken the set.
        if (!bPending) {
            if (bEvent)
                event.Wait(dwWait);
            else
                OsSleep(dwWait);
        }
        bPending = false;
        if (!TakeSnapshot(mem, s_ring)) {
            fflush(stdout);
            fprintf(stderr, "logmon: the block of %s shrank to %lld bytes while it was followed; stopping\n",
                    opt.strChannel.c_str(), static_cast<long long>(mem.GetSize()));
            return 1;
        }
        const bool bLost = reader.Poll([&](uint32_t dwLevel, const char* pszText) {
            if (!(dwLevel & opt.dwLevelMask)) return;
            if (opt.nCount > 0 && nPrinted >= opt.nCount) return;
            PrintLine(dwLevel, pszText, bColour);
            ++nPrinted;
        });
        if (bLost) {
            fflush(stdout);
            fputs("logmon: fell more than 127 lines behind, or the ring was reset: lines were lost\n", stderr);
            fflush(stderr);
        }
        fflush(stdout);
        if (opt.nCount > 0 && nPrinted >= opt.nCount) return 0;
    }
    if (s_bInterrupted.load()) return 0;
    return opt.nCount > 0 ? 1 : 0;
}
