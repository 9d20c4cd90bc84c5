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
#include "platform/OsFile.h"
#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

using halvextest::CTempDir;

namespace {
constexpr uint32_t ERROR_PARTIAL_COPY_CODE = 299;  // a 32-bit process's snapshot of a 64-bit one

// Process ids whose module snapshot, or whose image query too, the system refuses.
uint32_t s_dwNoSnapshotPid = 0;
uint32_t s_dwUnopenablePid = 0;
uint32_t RefuseProcesses(EFaultOp op, const char*, uint32_t dwPid) {
    if (op == EFaultOp::ModuleSnapshot && (dwPid == s_dwNoSnapshotPid || dwPid == s_dwUnopenablePid))
        return ERROR_PARTIAL_COPY_CODE;
    if (op == EFaultOp::ProcessImage && dwPid == s_dwUnopenablePid) return OS_ERROR_ACCESS_DENIED;
    return 0;
}

class ClientViewTest : public ::testing::Test {
protected:
    void TearDown() override {
        OsSetFaultHook(nullptr);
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
    OsSetFaultHook(&RefuseProcesses);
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
    OsSetFaultHook([](EFaultOp op, const char*, uint32_t dwPid) -> uint32_t {
        if ((op == EFaultOp::ModuleSnapshot || op == EFaultOp::ProcessImage) && dwPid != s_dwReadablePid)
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
