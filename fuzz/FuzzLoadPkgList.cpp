// The whole load: three list images from one input through LoadPkgList and
// the merge into the process's catalogue, whose answers are then published.
//
// Input: a flags byte, the menu and store payload lengths (2 bytes each,
// least significant first), then the menu, store and extension payloads (the
// extension list takes the rest). Each list is written with its CRC trailer,
// so the fuzzer need not find one:
//   bit 0..2  the menu, store, extension file is missing
//   bit 3..5  its trailer is wrong, when bit 7 is set too: a list that
//             fails its check is copied 31 times over before the load gives
//             up on it, which, half the inputs, halved the executions
//   bit 6     the load is observed (the menu list is then loaded whole, first)
//
// Traps unless: LoadPkgList's result is 1 exactly when the extension file
// opens and reads whole with its trailer; the catalogue holds the extension
// list's distinct ids when that list decodes, else the menu list's ids when
// that one loaded, else nothing; a catalogue that keeps only the answer
// fields loads the same lists to the same result, ids and answers; and every
// published answer, for the ids held and for ids around them, equals what
// FindPath on the catalogue gives, with a buffer of exactly the text's size
// and one byte short.
//
// The three files live in a directory on tmpfs made once and are rewritten
// per input; the working copies are made beside them, afresh each time.
// Standard output goes to /dev/null, and the daily log file is held off by a
// plain file named "Log" beside this program, where the logger wants its
// directory: its failed open is the logger's ordinary path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "catalogue/packagelist.h"
#include "datafile/VarLengthField.h"
#include "module/HalvexCode.h"
#include "platform/OsFault.h"
#include "platform/OsSystem.h"

namespace {
enum : uint8_t {
    MISSING_MENU = 1,
    MISSING_STORE = 2,
    MISSING_EX = 4,
    BAD_TRAILER_MENU = 8,
    BAD_TRAILER_STORE = 16,
    BAD_TRAILER_EX = 32,
    OBSERVED = 64,
    BAD_TRAILERS = 128,
};

std::string s_strDir;  // native, with '/'

std::string WindowsPath(const std::string& strNative) {
    std::string str = strNative;
    for (char& c : str)
        if (c == '/') c = '\\';
    return str;
}

void HoldOffDailyFile() {
    char szExe[4096];
    const ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    if (n <= 0) abort();
    szExe[n] = 0;
    std::string strLog(szExe);
    strLog = strLog.substr(0, strLog.rfind('/')) + "/Log";
    struct stat st {};
    if (stat(strLog.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fprintf(stderr, "warning: %s is a directory: the load logs into it\n", strLog.c_str());
        return;
    }
    const int fd = open(strLog.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

void RemoveDir() {
    for (const char* pszName : {"PkgMenuList.dat", "PkgMenuList.dat_", "PkgStoreList.dat", "PkgStoreList.dat_",
                                "PkgMenuListEx.dat"})
        unlink((s_strDir + "/" + pszName).c_str());
    rmdir(s_strDir.c_str());
}

void WriteList(const char* pszName, const uint8_t* pPayload, size_t nSize, bool bMissing, bool bBadTrailer) {
    const std::string strPath = s_strDir + "/" + pszName;
    if (bMissing) {
        unlink(strPath.c_str());
        return;
    }
    uint32_t dwCrc = uint32_t(crc32(0, pPayload, uInt(nSize)));
    if (bBadTrailer) dwCrc ^= 0x80000001u;
    const uint8_t abTrailer[4] = {uint8_t(dwCrc), uint8_t(dwCrc >> 8), uint8_t(dwCrc >> 16), uint8_t(dwCrc >> 24)};
    const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    if ((nSize && write(fd, pPayload, nSize) != ssize_t(nSize)) || write(fd, abTrailer, 4) != 4) abort();
    close(fd);
}

// The ids of a payload that CheckList accepts; false when it does not.
template <class T>
bool ListIds(const uint8_t* pPayload, size_t nSize, std::set<uint32_t>& setIds) {
    CByteReader reader(pPayload, uint32_t(nSize));
    return CheckList<T>(reader, [&setIds](uint32_t dwId) { setIds.insert(dwId); }) == 0;
}

class CQuietTrace : public ICatalogueTrace {
public:
    void OnListLoad(EPkgList, ETraceLoad) override {}
    void OnBaseRecord(uint32_t, const CPackageExInfo&, ETraceBase, ETraceStore, const SPackageInfo*) override {}
    void OnExtKey(uint32_t, const SKeyToken&, int32_t, ETraceKey, const char*) override {}
    void OnPruned(uint32_t) override {}
};

void CheckAnswer(CPackageList& list, uint32_t dwId) {
    std::string strPath;
    const int nFound = list.FindPath(dwId, strPath);
    std::vector<char> vecBuf(strPath.size() + 1, '\x7f');
    const int nAnswer = GetPkgFullPath(dwId, vecBuf.data(), uint32_t(vecBuf.size()));
    if (nAnswer != nFound) __builtin_trap();
    if (!nFound) return;
    if (memcmp(vecBuf.data(), strPath.data(), strPath.size()) != 0 || vecBuf.back() != 0) __builtin_trap();
    // One byte short: no answer, and nothing written past the buffer (ASan).
    std::vector<char> vecShort(strPath.size());
    if (GetPkgFullPath(dwId, vecShort.data(), uint32_t(vecShort.size())) != 0) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char szTemplate[] = "/dev/shm/fuzz-load-XXXXXX";
    if (!mkdtemp(szTemplate)) abort();
    s_strDir = szTemplate;
    atexit(RemoveDir);
    HoldOffDailyFile();
    const int fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fdNull < 0 || dup2(fdNull, 1) < 0) abort();
    close(fdNull);
    OsObservePoints([](EOsCall point, const char*, uint32_t) -> uint32_t { return point == EOsCall::Pause; });  // an unusable list is retried: without the real pauses
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 5) return 0;
    const uint8_t bFlags = (pData[0] & BAD_TRAILERS) ? pData[0] : pData[0] & ~(BAD_TRAILER_MENU | BAD_TRAILER_STORE | BAD_TRAILER_EX);
    size_t nMenu = size_t(pData[1]) | size_t(pData[2]) << 8;
    size_t nStore = size_t(pData[3]) | size_t(pData[4]) << 8;
    const uint8_t* p = pData + 5;
    size_t nLeft = nSize - 5;
    if (nMenu > nLeft) nMenu = nLeft;
    const uint8_t* pMenu = p;
    p += nMenu, nLeft -= nMenu;
    if (nStore > nLeft) nStore = nLeft;
    const uint8_t* pStore = p;
    p += nStore, nLeft -= nStore;
    const uint8_t* pEx = p;
    const size_t nEx = nLeft;

    WriteList("PkgMenuList.dat", pMenu, nMenu, bFlags & MISSING_MENU, bFlags & BAD_TRAILER_MENU);
    WriteList("PkgStoreList.dat", pStore, nStore, bFlags & MISSING_STORE, bFlags & BAD_TRAILER_STORE);
    WriteList("PkgMenuListEx.dat", pEx, nEx, bFlags & MISSING_EX, bFlags & BAD_TRAILER_EX);

    // What the load must make of them. An empty payload reads whole whatever
    // its trailer (a read of 0 bytes checks nothing); its copy is refused.
    const bool bExRead = !(bFlags & MISSING_EX) && (nEx == 0 || !(bFlags & BAD_TRAILER_EX));
    std::set<uint32_t> setExIds, setMenuIds;
    const bool bExDecodes = bExRead && ListIds<CPackageExInfo>(pEx, nEx, setExIds);
    const bool bMenuLoads = !(bFlags & (MISSING_MENU | BAD_TRAILER_MENU)) && ListIds<CPackageInfo>(pMenu, nMenu, setMenuIds);
    const std::set<uint32_t>& setExpected = bExDecodes ? setExIds : bMenuLoads ? setMenuIds : std::set<uint32_t>();

    Reset();  // every load copies its lists afresh: the files changed
    CPackageList* pList = GetPkgList();
    CQuietTrace trace;
    if (bFlags & OBSERVED) pList->SetTrace(&trace);
    const std::string strDir = WindowsPath(s_strDir);
    const int nResult = pList->LoadPkgList((strDir + "\\PkgMenuList.dat").c_str(),
                                           (strDir + "\\PkgMenuListEx.dat").c_str(),
                                           (strDir + "\\PkgStoreList.dat").c_str());
    pList->SetTrace(nullptr);
    if (nResult != (bExRead ? 1 : 0)) __builtin_trap();

    std::set<uint32_t> setHeld;
    pList->ForEachInfo([&setHeld](const CStoredInfo& info) { setHeld.insert(info.GetId()); });
    if (setHeld != setExpected) __builtin_trap();

    // A catalogue that keeps only the answer fields, as the module's does:
    // the same result, the same ids and, for each, the same answer.
    {
        CPackageList answersOnly;
        answersOnly.SetAnswersOnly(true);
        if (answersOnly.LoadPkgList((strDir + "\\PkgMenuList.dat").c_str(), (strDir + "\\PkgMenuListEx.dat").c_str(),
                                    (strDir + "\\PkgStoreList.dat").c_str()) != nResult)
            __builtin_trap();
        std::set<uint32_t> setLean;
        answersOnly.ForEachInfo([&setLean](const CStoredInfo& info) { setLean.insert(info.GetId()); });
        if (setLean != setHeld) __builtin_trap();
        for (const uint32_t dwId : setHeld) {
            std::string strWhole, strLean;
            if (pList->FindPath(dwId, strWhole) != answersOnly.FindPath(dwId, strLean) || strWhole != strLean)
                __builtin_trap();
        }
    }

    if (!PublishPkgAnswers()) abort();
    for (const uint32_t dwId : setHeld) {
        CheckAnswer(*pList, dwId);
        CheckAnswer(*pList, dwId + 1);
        CheckAnswer(*pList, dwId - 1);
    }
    CheckAnswer(*pList, 0);
    CheckAnswer(*pList, 0xFFFFFFFFu);
    ReleasePkgList();
    return 0;
}
