// pkgpath: the host side of the library, for people and tests.
//
//   pkgpath [--lib PATH] [--reset] [--refresh] [--buffer N] ID...
//
// Loads the library at run time (by default the one beside this program,
// else wherever the system finds it by name), resolves both exports, and
// prints one line per id:
//   "<id> <path>"        the library answered 1
//   "<id> not found"     the library answered 0
// Ids are decimal. Where the system exports by ordinal, each export is
// resolved both by ordinal and by name and the two must be the same function.
// --reset      after the first answers, calls Reset and asks again; the
//              answers must not change.
// --refresh    after the first answers, each line read from standard input
//              calls RefreshPkgList, prints "refresh <result>" and asks
//              every id again, until the input ends: change the lists, press
//              Enter, see the new answers.
// --buffer N   size of the caller's buffer in bytes (default 260).
// A test hook, left out of the help: --pause-before-reset (with --reset)
// prints "waiting before Reset", then waits for a line on standard input, so
// a test can change the list files between the answers and Reset.
//
// When no id is found, one line on standard error says why the library may
// have loaded nothing: no client view program this user can see, or its
// lists failed (the library's log says which).
//
// Every id is asked four times, with the stack moved by 4, 8, 12 and 16
// bytes: built for 32-bit Windows with -mpreferred-stack-boundary=2, as a
// host of the platform's own compiler is, calls then reach the library at
// every alignment its code can meet, and the answers must agree.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "HalvexDll.h"
#include "HalvexVersion.h"
#include "platform/OsFile.h"
#include "platform/AnsiText.h"
#include "platform/OsLibrary.h"
#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

namespace {
constexpr int EXIT_NOT_FOUND = 1;
constexpr int EXIT_ERROR = EXIT_USAGE;  // a bad command line, and every failure of the library
constexpr int EXIT_RESET_CHANGED = 3;
constexpr uint32_t MAX_BUFFER = 1u << 20;
const char* const CLIENT_VIEW_EXE = "HalvexView.exe";

// Export names as the library's export table holds them. The system with
// ordinals is the one whose export table carries the C++ name in its
// Microsoft form (from the module-definition file).
const char* const GET_PKG_FULL_PATH_NAME = "GetPkgFullPath";
const char* ResetName() { return CDynamicLibrary::HasOrdinals() ? "?Reset@@YAXXZ" : "_Z5Resetv"; }
constexpr uint16_t RESET_ORDINAL = 1;
constexpr uint16_t GET_PKG_FULL_PATH_ORDINAL = 2;
const char* const REFRESH_PKG_LIST_NAME = "RefreshPkgList";
constexpr uint16_t REFRESH_PKG_LIST_ORDINAL = 3;

struct SAnswer {
    int nResult;
    std::string strPath;
    bool bTouchedOnFailure = false;  // answered 0 yet wrote into the buffer
    bool operator==(const SAnswer& o) const { return nResult == o.nResult && strPath == o.strPath; }
};

// Decimal digits only: "0x3E9" or "1e3" is a mistake, not another id.
bool ParseId(const std::string& str, uint32_t& dwValue) {
    if (str.empty() || str.size() > 10 || str.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long ull = strtoull(str.c_str(), nullptr, 10);
    if (ull > 0xFFFFFFFFull) return false;
    dwValue = uint32_t(ull);
    return true;
}

// Why the library may have answered nothing, in one line. The library takes
// the first client view program whose path it can read; so does this.
void HintWhyNothingWasFound() {
    bool bClientView = false;
    char szPath[OS_MAX_PATH] = {};
    CProcessSnapshot snapshot;
    SProcessEntry entry{};
    if (snapshot.OpenProcesses()) {
        for (int bMore = snapshot.FirstProcess(entry); bMore && !szPath[0]; bMore = snapshot.NextProcess(entry)) {
            if (!EqualNoCaseMb(entry.szExeFile, CLIENT_VIEW_EXE)) continue;
            bClientView = true;
            if (!OsGetProcessImagePath(entry.dwProcessId, szPath, sizeof(szPath))) szPath[0] = 0;
        }
    }
    if (szPath[0])
        fprintf(stderr,
                "pkgpath: no id was found: the library reads the lists of %s, which may have failed to load: see "
                "the library's log in the Log directory beside pkgpath\n",
                szPath);
    else if (bClientView)
        fprintf(stderr, "pkgpath: no id was found: %s runs, but as another user whose program this user cannot see "
                        "into, so the library loaded no catalogue\n",
                CLIENT_VIEW_EXE);
    else
        fprintf(stderr,
                "pkgpath: no id was found: no %s is running that this user can see, so the library loaded no "
                "catalogue\n",
                CLIENT_VIEW_EXE);
}

std::string DefaultLibraryPath() {
    char szPath[HOST_PATH_BUFFER] = {};
    if (OsGetModuleFileName(szPath, sizeof(szPath)) != 0) {
        const char* pszName = PathFileName(szPath);
        if (pszName != szPath) {
            const std::string strBeside = std::string(szPath, size_t(pszName - szPath)) + HALVEX_LIB_NAME;
            if (OsPathExists(strBeside.c_str())) return strBeside;
        }
    }
    return HALVEX_LIB_NAME;
}

// Resolves one export by name and, where there are ordinals, by ordinal too;
// null (after a message) when it is missing or the two disagree.
void* Resolve(const CDynamicLibrary& lib, const char* pszName, uint16_t wOrdinal) {
    void* pByName = lib.GetSymbol(pszName);
    if (!pByName) {
        fprintf(stderr, "pkgpath: export %s not found: %s\n", pszName, CDynamicLibrary::LastErrorText());
        return nullptr;
    }
    if (!CDynamicLibrary::HasOrdinals()) return pByName;
    void* pByOrdinal = lib.GetOrdinal(wOrdinal);
    if (!pByOrdinal) {
        fprintf(stderr, "pkgpath: export ordinal %u not found: %s\n", unsigned(wOrdinal),
                CDynamicLibrary::LastErrorText());
        return nullptr;
    }
    if (pByOrdinal != pByName) {
        fprintf(stderr, "pkgpath: ordinal %u is not %s\n", unsigned(wOrdinal), pszName);
        return nullptr;
    }
    return pByName;
}

std::vector<SAnswer> AskAll(PFN_GetPkgFullPath pfnGet, const std::vector<uint32_t>& vecIds, uint32_t dwBufLen) {
    std::vector<SAnswer> vecAnswers;
    std::vector<char> vecBuf(dwBufLen + 1u);
    for (uint32_t dwId : vecIds) {
        // A marker the library must leave alone when it answers 0.
        std::fill(vecBuf.begin(), vecBuf.end(), '\x5a');
        SAnswer answer;
        answer.nResult = pfnGet(dwId, vecBuf.data(), dwBufLen);
        if (answer.nResult == 1)
            answer.strPath.assign(vecBuf.data(), strnlen(vecBuf.data(), dwBufLen));
        else
            answer.bTouchedOnFailure = std::any_of(vecBuf.begin(), vecBuf.end(), [](char c) { return c != '\x5a'; });
        vecAnswers.push_back(answer);
    }
    return vecAnswers;
}
// The pad stays live across the calls, so the stack really is lower by it;
// alloca rounds it to the stack boundary the program is built with.
std::vector<SAnswer> AskWithStackMoved(PFN_GetPkgFullPath pfnGet, const std::vector<uint32_t>& vecIds,
                                       uint32_t dwBufLen, unsigned nBytes) {
    volatile char* pPad = static_cast<volatile char*>(__builtin_alloca(nBytes));
    pPad[0] = 0;
    std::vector<SAnswer> vecAnswers = AskAll(pfnGet, vecIds, dwBufLen);
    pPad[nBytes - 1] = pPad[0];
    return vecAnswers;
}

// The answers with the stack at each 4-byte step of a 16-byte boundary; an
// empty result (after a message) when any two differ.
std::vector<SAnswer> AskAtEveryAlignment(PFN_GetPkgFullPath pfnGet, const std::vector<uint32_t>& vecIds,
                                         uint32_t dwBufLen) {
    const std::vector<SAnswer> vecFirst = AskWithStackMoved(pfnGet, vecIds, dwBufLen, 4);
    for (unsigned nBytes : {8u, 12u, 16u}) {
        if (AskWithStackMoved(pfnGet, vecIds, dwBufLen, nBytes) == vecFirst) continue;
        fprintf(stderr, "pkgpath: the answers differ with the stack moved by %u bytes\n", nBytes);
        return {};
    }
    return vecFirst;
}
struct SOptions {
    std::string strLib;
    bool bReset = false;
    bool bPauseBeforeReset = false;
    bool bRefresh = false;
    uint32_t dwBufLen = 260;
    std::vector<uint32_t> vecIds;
};

// False when the run ends here (help, version, a bad command line), with its
// exit status in nExit and the message printed.
bool ParseArgs(int argc, char** argv, SOptions& opt, int& nExit) {
    std::vector<std::string> vecIdTexts;
    CLI::App app{"Asks the library where application packages lie, as a host does."};
    app.set_version_flag("--version", "pkgpath " HALVEX_VERSION);
    app.add_option("ids", vecIdTexts, "Package ids, in decimal")->required();
    app.add_option("--lib", opt.strLib, std::string("The library to load (default: ") + HALVEX_LIB_NAME +
                                            " beside pkgpath, else by name)");
    app.add_flag("--reset", opt.bReset, "Call Reset after the first answers and check that none changes");
    app.add_flag("--refresh", opt.bRefresh,
                 "After the first answers, for each line on standard input: call RefreshPkgList and ask again");
    app.add_option("--buffer", opt.dwBufLen, "Bytes of the answer buffer (default 260)")
        ->check(CLI::Range(0u, MAX_BUFFER));
    app.add_flag("--pause-before-reset", opt.bPauseBeforeReset)->group("");  // a test hook
    app.footer(
        "Prints \"ID PATH\" or \"ID not found\" per id.\n"
        "Exit status: 0 every id found; 1 some id not found; 2 a bad command line, a library that\n"
        "cannot be loaded or lacks an export, an answer of 0 that wrote into the buffer, or answers\n"
        "that differ with the stack's alignment; 3 an answer changed after Reset.\n"
        "With --refresh the status is that of the last answers, or 2 when a refresh failed.");
    if (!ParseCommandLine(app, argc, argv, nExit)) return false;
    for (const std::string& strId : vecIdTexts) {
        uint32_t dwId = 0;
        if (!ParseId(strId, dwId)) {
            fprintf(stderr, "pkgpath: not a package id (decimal, 0 to 4294967295): %s\n", strId.c_str());
            nExit = EXIT_ERROR;
            return false;
        }
        opt.vecIds.push_back(dwId);
    }
    if (opt.strLib.empty()) opt.strLib = DefaultLibraryPath();
    return true;
}

struct SExports {
    PFN_GetPkgFullPath pfnGet = nullptr;
    PFN_Reset pfnReset = nullptr;
    PFN_RefreshPkgList pfnRefresh = nullptr;  // with --refresh only: older libraries lack it
};

// Loads the library and resolves both exports; false after a message.
bool LoadExports(CDynamicLibrary& lib, const std::string& strLib, bool bRefresh, SExports& exports) {
    if (!lib.Open(strLib.c_str())) {
        fprintf(stderr, "pkgpath: cannot load %s: %s\n", strLib.c_str(), CDynamicLibrary::LastErrorText());
        return false;
    }
    exports.pfnGet =
        reinterpret_cast<PFN_GetPkgFullPath>(Resolve(lib, GET_PKG_FULL_PATH_NAME, GET_PKG_FULL_PATH_ORDINAL));
    exports.pfnReset = reinterpret_cast<PFN_Reset>(Resolve(lib, ResetName(), RESET_ORDINAL));
    if (bRefresh)
        exports.pfnRefresh =
            reinterpret_cast<PFN_RefreshPkgList>(Resolve(lib, REFRESH_PKG_LIST_NAME, REFRESH_PKG_LIST_ORDINAL));
    return exports.pfnGet && exports.pfnReset && (!bRefresh || exports.pfnRefresh);
}

// One line per id; the exit status the answers give.
int PrintAnswers(const std::vector<uint32_t>& vecIds, const std::vector<SAnswer>& vecAnswers) {
    int nExit = 0;
    bool bAnyFound = false;
    for (size_t i = 0; i < vecIds.size(); ++i) {
        bAnyFound = bAnyFound || vecAnswers[i].nResult == 1;
        if (vecAnswers[i].nResult == 1) {
            printf("%u %s\n", unsigned(vecIds[i]), vecAnswers[i].strPath.c_str());
        } else {
            printf("%u not found\n", unsigned(vecIds[i]));
            if (nExit == 0) nExit = EXIT_NOT_FOUND;
        }
        if (vecAnswers[i].bTouchedOnFailure) {
            fprintf(stderr, "pkgpath: id %u answered 0 but wrote into the buffer\n", unsigned(vecIds[i]));
            nExit = EXIT_ERROR;
        }
    }
    if (!bAnyFound) {
        fflush(stdout);
        HintWhyNothingWasFound();
    }
    return nExit;
}

// Calls Reset and asks again: no answer may change (EXIT_RESET_CHANGED).
// False when the run ends at once (the test hook's input closed).
bool AskAgainAfterReset(const SOptions& opt, const SExports& exports, const std::vector<SAnswer>& vecAnswers,
                        int& nExit) {
    if (opt.bPauseBeforeReset) {
        printf("waiting before Reset\n");
        fflush(stdout);
        char szLine[16];
        if (!fgets(szLine, sizeof(szLine), stdin)) {
            fprintf(stderr, "pkgpath: standard input closed before Reset\n");
            nExit = EXIT_ERROR;
            return false;
        }
    }
    exports.pfnReset();
    const std::vector<SAnswer> vecAfter = AskAll(exports.pfnGet, opt.vecIds, opt.dwBufLen);
    for (size_t i = 0; i < opt.vecIds.size(); ++i) {
        if (vecAfter[i] == vecAnswers[i]) continue;
        fprintf(stderr, "pkgpath: after Reset id %u answered %d \"%s\", before %d \"%s\"\n", unsigned(opt.vecIds[i]),
                vecAfter[i].nResult, vecAfter[i].strPath.c_str(), vecAnswers[i].nResult,
                vecAnswers[i].strPath.c_str());
        nExit = EXIT_RESET_CHANGED;
    }
    if (nExit != EXIT_RESET_CHANGED) printf("Reset: no answer changed\n");
    return true;
}

// Each line of standard input: a refresh, its result, and the answers again.
int RefreshAndAskAgain(const SOptions& opt, const SExports& exports, int nExit) {
    fprintf(stderr, "pkgpath: each line on standard input refreshes and asks again; end of input stops\n");
    bool bFailed = false;
    char szLine[256];
    while (fgets(szLine, sizeof(szLine), stdin)) {
        const int nRefresh = exports.pfnRefresh();
        printf("refresh %d\n", nRefresh);
        bFailed = bFailed || nRefresh == -1;
        const std::vector<SAnswer> vecAnswers = AskAll(exports.pfnGet, opt.vecIds, opt.dwBufLen);
        nExit = PrintAnswers(opt.vecIds, vecAnswers);
        fflush(stdout);
    }
    return bFailed ? EXIT_ERROR : nExit;
}
}  // namespace

int main(int argc, char** argv) {
    SOptions opt;
    int nExit = 0;
    if (!ParseArgs(argc, argv, opt, nExit)) return nExit;
    CDynamicLibrary lib;
    SExports exports;
    if (!LoadExports(lib, opt.strLib, opt.bRefresh, exports)) return EXIT_ERROR;
    const std::vector<SAnswer> vecAnswers = AskAtEveryAlignment(exports.pfnGet, opt.vecIds, opt.dwBufLen);
    if (vecAnswers.empty()) return EXIT_ERROR;
    nExit = PrintAnswers(opt.vecIds, vecAnswers);
    if (opt.bReset && !AskAgainAfterReset(opt, exports, vecAnswers, nExit)) return nExit;
    fflush(stdout);
    if (opt.bRefresh) nExit = RefreshAndAskAgain(opt, exports, nExit);
    lib.Close();  // the unload notification runs here, on this thread
    return nExit;
}
