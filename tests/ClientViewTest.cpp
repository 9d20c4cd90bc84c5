// Finding the client view program: reading a process's executable path, paths
// that do not fit their buffers, and which of several matches counts.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include "ChildProcess.h"
#endif

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "module/ClientView.h"
#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

using halvextest::CTempDir;

namespace {
constexpr uint32_t ERROR_PARTIAL_COPY_CODE = 299;  // a 32-bit process's snapshot of a 64-bit one

// Process ids whose module snapshot, or whose image query too, the system refuses.
uint32_t s_dwNoSnapshotPid = 0;
uint32_t s_dwUnopenablePid = 0;
uint32_t RefuseProcesses(EOsCall point, const char*, uint32_t dwPid) {
    if (point == EOsCall::ModuleSnapshot && (dwPid == s_dwNoSnapshotPid || dwPid == s_dwUnopenablePid))
        return ERROR_PARTIAL_COPY_CODE;
    if (point == EOsCall::ProcessImage && dwPid == s_dwUnopenablePid) return OS_ERROR_ACCESS_DENIED;
    return 0;
}

class ClientViewTest : public ::testing::Test {
protected:
    void TearDown() override {
        OsObservePoints(nullptr);
        s_dwNoSnapshotPid = s_dwUnopenablePid = 0;
    }
};

std::string OwnExePath() {
    char sz[4096] = "";
    EXPECT_NE(0u, OsGetModuleFileName(sz, sizeof(sz)));
    return sz;
}
}  // namespace

TEST_F(ClientViewTest, ProcessPathComesFromTheImageNameWhenTheModuleListIsRefused) {
    const uint32_t dwSelf = OsGetCurrentProcessId();
    const std::string strSelf = OwnExePath();
    ASSERT_LT(strSelf.size(), OS_MAX_PATH) << "the test binary lies too deep for this test";
    const struct {
        const char* pszCase;
        uint32_t dwNoSnapshot, dwUnopenable;
        int nResult;
        const char* pszTrace;  // a Trace line that must appear, or null for none
    } aCases[] = {
        {"module list readable", 0, 0, 1, nullptr},
        {"module list refused, image name read", dwSelf, 0, 1, nullptr},
        {"process cannot be opened at all", 0, dwSelf, 0, "snapshot error.Error code:299"},
    };
    OsObservePoints(&RefuseProcesses);
    for (const auto& c : aCases) {
        s_dwNoSnapshotPid = c.dwNoSnapshot;
        s_dwUnopenablePid = c.dwUnopenable;
        char szPath[OS_MAX_PATH] = {};
        testing::internal::CaptureStdout();
        const int nResult = GetProcessModulePath(szPath, dwSelf);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.nResult, nResult) << c.pszCase;
        EXPECT_EQ(c.nResult ? strSelf : std::string(), szPath) << c.pszCase;
        if (c.pszTrace)
            EXPECT_NE(std::string::npos, strOut.find(c.pszTrace)) << c.pszCase << ": " << strOut;
        else
            EXPECT_EQ(std::string::npos, strOut.find("[Trace]")) << c.pszCase << ": " << strOut;
    }
}

// A cut path names another file (a parent folder's data, a parent's Log): a
// path that does not fit is refused, and the caller's buffer keeps its bytes.
TEST_F(ClientViewTest, PathsThatDoNotFitAreRefusedNeverCut) {
    const uint32_t dwSelf = OsGetCurrentProcessId();
    const std::string strSelf = OwnExePath();
    const uint32_t dwExact = uint32_t(strSelf.size()) + 1;  // the path and its terminator
    ASSERT_LT(dwExact, OS_MAX_PATH) << "the test binary lies too deep for this test";

    for (const uint32_t dwSize : {dwExact, dwExact - 1, 8u}) {
        const bool bFits = dwSize == dwExact;
        std::vector<char> vecBuf(dwSize, 'x');

        EXPECT_EQ(bFits ? strSelf.size() : 0u, OsGetModuleFileName(vecBuf.data(), dwSize)) << dwSize;
        EXPECT_EQ(bFits ? strSelf : std::string(), vecBuf.data()) << dwSize;
        if (!bFits) {
            EXPECT_EQ(OS_ERROR_INSUFFICIENT_BUFFER, OsGetLastError()) << dwSize;
        }

        std::fill(vecBuf.begin(), vecBuf.end(), 'x');
        CProcessSnapshot snapshot;
        ASSERT_EQ(1, snapshot.OpenModules(dwSelf));
        EXPECT_EQ(bFits ? 1 : 0, snapshot.FirstModule(vecBuf.data(), dwSize)) << dwSize;
        if (bFits) {
            EXPECT_EQ(strSelf, vecBuf.data());
        } else {
            EXPECT_EQ(OS_ERROR_INSUFFICIENT_BUFFER, OsGetLastError()) << dwSize;
            EXPECT_EQ(std::string(dwSize, 'x'), std::string(vecBuf.begin(), vecBuf.end())) << "buffer touched";
        }

        std::fill(vecBuf.begin(), vecBuf.end(), 'x');
        EXPECT_EQ(bFits ? 1 : 0, OsGetProcessImagePath(dwSelf, vecBuf.data(), dwSize)) << dwSize;
        if (bFits) {
            EXPECT_EQ(strSelf, vecBuf.data());
        } else {
            EXPECT_EQ(std::string(dwSize, 'x'), std::string(vecBuf.begin(), vecBuf.end())) << "buffer touched";
        }
    }
}

#ifndef _WIN32
namespace {
// A process that runs a copy of sleep under the client view's file name.
class CFakeView {
public:
    explicit CFakeView(const std::filesystem::path& exe) { m_child.Start({exe.string(), "60"}); }
    pid_t Pid() const { return m_child.Pid(); }

private:
    childtest::CChild m_child;
};

std::filesystem::path PlaceView(const CTempDir& dir, const char* pszSub) {
    namespace fs = std::filesystem;
    fs::create_directory(dir.Native(pszSub));
    const fs::path exe = dir.Native(pszSub) / "HalvexView.exe";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

// Waits until the spawned process runs the copied program, not the test's own image.
bool WaitForExec(pid_t pid, const std::filesystem::path& exe) {
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) return true;
        usleep(10000);
    }
    return false;
}
}  // namespace

// Another user's client view cannot be opened; this user's own, found after
// it, is the one that counts. Every other process named so on the machine
// (another test's client view) is refused too, so the answer is ours alone.
TEST_F(ClientViewTest, FirstMatchThatCanBeReadCounts) {
    CTempDir dir("halvexcv");
    const auto exeA = PlaceView(dir, "a");
    const auto exeB = PlaceView(dir, "b");
    CFakeView viewA(exeA);
    CFakeView viewB(exeB);
    ASSERT_GT(viewA.Pid(), 0);
    ASSERT_GT(viewB.Pid(), 0);
    ASSERT_TRUE(WaitForExec(viewA.Pid(), exeA));
    ASSERT_TRUE(WaitForExec(viewB.Pid(), exeB));
    // The walk goes in process id order (ids wrap, so either may come first).
    const bool bAFirst = viewA.Pid() < viewB.Pid();
    const pid_t pidFirst = bAFirst ? viewA.Pid() : viewB.Pid();
    const std::string strSecondDir = dir.Path(bAFirst ? "b" : "a");

    static uint32_t s_dwReadablePid;
    s_dwReadablePid = uint32_t(bAFirst ? viewB.Pid() : viewA.Pid());
    OsObservePoints([](EOsCall point, const char*, uint32_t dwPid) -> uint32_t {
        if ((point == EOsCall::ModuleSnapshot || point == EOsCall::ProcessImage) && dwPid != s_dwReadablePid)
            return OS_ERROR_ACCESS_DENIED;
        return 0;
    });
    testing::internal::CaptureStdout();
    const std::string strDir = GetClientViewDir();
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strSecondDir, strDir);
    const std::string strTrace =
        "Create process(Process Id:" + std::to_string(pidFirst) + ") snapshot error.Error code:5";
    EXPECT_NE(std::string::npos, strOut.find(strTrace)) << strOut;

    // None readable: nothing is found.
    s_dwReadablePid = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ("", GetClientViewDir());
    testing::internal::GetCapturedStdout();
}
#endif

namespace {
SListedProcess View(uint32_t dwPid, const char* pszPath, EProcessOwner kind, const char* pszOwner,
                    const char* pszExe = "HalvexView.exe") {
    SListedProcess p;
    p.dwProcessId = dwPid;
    p.strExeFile = pszExe;
    p.strPath = pszPath;
    if (!*pszPath) p.dwPathError = OS_ERROR_ACCESS_DENIED;
    p.owner.kind = kind;
    p.owner.strName = pszOwner;
    return p;
}

// The supplied list for one test, gone with it.
class CSuppliedProcesses {
public:
    explicit CSuppliedProcesses(std::vector<SListedProcess> vec) : m_vec(std::move(vec)) { OsSetProcessList(&m_vec); }
    ~CSuppliedProcesses() { OsSetProcessList(nullptr); }

private:
    std::vector<SListedProcess> m_vec;
};
}  // namespace

// Another user's client view may come first in the process order: the host
// takes its own user's, then a privileged one's, and another ordinary user's
// only when nothing else runs, saying so. A path too long or unreadable is
// never taken, whoever runs it.
TEST_F(ClientViewTest, OwnUsersClientViewComesFirst) {
    using K = EProcessOwner;
    const std::string strLong = "C:\\" + std::string(OS_MAX_PATH, 'x') + "\\HalvexView.exe";
    const struct {
        const char* pszCase;
        std::vector<SListedProcess> vecProcesses;
        const char* pszDir;      // the directory taken
        const char* pszWarning;  // a Warning line's owner, or null for no Warning
        std::vector<uint32_t> vecOrder;  // process ids in the library's order
    } aCases[] = {
        {"another user's first, then ours",
         {View(10, "C:\\Bob\\HalvexView.exe", K::OtherUser, "bob"),
          View(20, "C:\\Me\\HalvexView.exe", K::CurrentUser, "me")},
         "C:\\Me", nullptr, {20, 10}},
        {"only another user's", {View(10, "C:\\Bob\\HalvexView.exe", K::OtherUser, "bob")}, "C:\\Bob", "bob", {10}},
        {"another user's before a service's",
         {View(10, "C:\\Bob\\HalvexView.exe", K::OtherUser, "bob"),
          View(11, "C:\\Svc\\HalvexView.exe", K::Privileged, "SYSTEM")},
         "C:\\Svc", nullptr, {11, 10}},
        {"a service's before ours",
         {View(11, "C:\\Svc\\HalvexView.exe", K::Privileged, "SYSTEM"),
          View(20, "C:\\Me\\HalvexView.exe", K::CurrentUser, "me")},
         "C:\\Me", nullptr, {20, 11}},
        {"owner unknown counts as another's",
         {View(10, "C:\\Who\\HalvexView.exe", K::Unknown, ""), View(12, "C:\\Bob\\HalvexView.exe", K::OtherUser, "bob")},
         "C:\\Who", "unknown", {10, 12}},
        {"ours unreadable, another user's readable",
         {View(20, "", K::CurrentUser, "me"), View(10, "C:\\Bob\\HalvexView.exe", K::OtherUser, "bob")},
         "C:\\Bob", "bob", {10, 20}},
        {"ours too long",
         {View(20, strLong.c_str(), K::CurrentUser, "me"), View(10, "C:\\Bob\\HalvexView.exe", K::OtherUser, "bob")},
         "C:\\Bob", "bob", {10, 20}},
        {"one client view, of our own: as ever",
         {View(5, "C:\\Other\\Prog.exe", K::CurrentUser, "me", "Prog.exe"),
          View(20, "D:\\Me\\halvexview.EXE", K::CurrentUser, "me", "halvexview.EXE")},
         "D:\\Me", nullptr, {20}},
        {"none readable", {View(10, "", K::OtherUser, "bob"), View(20, "", K::CurrentUser, "me")}, "", nullptr,
         {10, 20}},
        {"none at all", {View(5, "C:\\Other\\Prog.exe", K::CurrentUser, "me", "Prog.exe")}, "", nullptr, {}},
    };
    for (const auto& c : aCases) {
        CSuppliedProcesses supplied(c.vecProcesses);
        testing::internal::CaptureStdout();
        const std::string strDir = GetClientViewDir();
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.pszDir, strDir) << c.pszCase;
        const size_t nWarning = strOut.find("[Warning]");
        if (c.pszWarning) {
            const std::string strWant = std::string("of user ") + c.pszWarning + " taken";
            EXPECT_NE(std::string::npos, strOut.find(strWant, nWarning == std::string::npos ? 0 : nWarning))
                << c.pszCase << ": " << strOut;
        } else {
            EXPECT_EQ(std::string::npos, nWarning) << c.pszCase << ": " << strOut;
        }

        // The order tools show is the one the load followed.
        testing::internal::CaptureStdout();
        const SClientViewChoice choice = ListClientViews(true);
        EXPECT_EQ("", testing::internal::GetCapturedStdout()) << c.pszCase << ": the listing logs nothing";
        std::vector<uint32_t> vecOrder;
        for (const auto& v : choice.vecCandidates) vecOrder.push_back(v.dwProcessId);
        EXPECT_EQ(c.vecOrder, vecOrder) << c.pszCase;
        EXPECT_EQ(*c.pszDir ? 0 : -1, choice.nChosen) << c.pszCase;
    }
}

TEST_F(ClientViewTest, ReasonsSayWhyEachViewStandsWhereItDoes) {
    using K = EProcessOwner;
    const std::string strLong = "C:\\" + std::string(OS_MAX_PATH, 'x') + "\\HalvexView.exe";
    CSuppliedProcesses supplied({View(1, "", K::CurrentUser, "me"), View(2, strLong.c_str(), K::CurrentUser, "me"),
                                 View(3, "C:\\B\\HalvexView.exe", K::OtherUser, "bob"),
                                 View(4, "C:\\S\\HalvexView.exe", K::Privileged, "root"),
                                 View(5, "C:\\M\\HalvexView.exe", K::CurrentUser, "me")});
    const SClientViewChoice choice = ListClientViews(true);
    ASSERT_EQ(5u, choice.vecCandidates.size());
    const struct {
        uint32_t dwPid;
        EViewReason reason;
        const char* pszPath;
        uint32_t dwError;
    } aWant[] = {
        {5, EViewReason::OwnUser, "C:\\M\\HalvexView.exe", 0},
        {4, EViewReason::Privileged, "C:\\S\\HalvexView.exe", 0},
        {3, EViewReason::OtherUser, "C:\\B\\HalvexView.exe", 0},
        {2, EViewReason::PathTooLong, "", OS_ERROR_INSUFFICIENT_BUFFER},
        {1, EViewReason::Unreadable, "", OS_ERROR_ACCESS_DENIED},
    };
    for (size_t i = 0; i < 5; ++i) {
        const SClientViewCandidate& got = choice.vecCandidates[i];
        EXPECT_EQ(aWant[i].dwPid, got.dwProcessId) << i;
        EXPECT_EQ(aWant[i].reason, got.reason) << i << " " << ViewReasonText(got.reason);
        EXPECT_EQ(aWant[i].pszPath, got.strPath) << i;
        EXPECT_EQ(aWant[i].dwError, got.dwError) << i;
    }
    EXPECT_EQ(0, choice.nChosen);
    EXPECT_EQ("bob", choice.vecCandidates[2].owner.strName);
}

// The system's own answer for a process of ours.
TEST_F(ClientViewTest, OwnProcessBelongsToTheCurrentUser) {
    SProcessOwner owner;
    ASSERT_EQ(1, OsGetProcessOwner(OsGetCurrentProcessId(), owner, true));
    EXPECT_EQ(EProcessOwner::CurrentUser, owner.kind);
    EXPECT_FALSE(owner.strName.empty());
#ifndef _WIN32
    EXPECT_NE(std::string::npos, owner.strName.find("uid " + std::to_string(geteuid()))) << owner.strName;
#endif
}
