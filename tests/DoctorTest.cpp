// pkglist doctor as the library's facts and the read-only rule hold it: it
// finds a host's channel by the logger's own name for it, and it only looks:
// no lock, nothing written, no wait on a pipe, no delay for a loading host or
// a client view rewriting its lists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "CheckedListSupport.h"
#include "Doctor.h"
#include "ListEncoder.h"
#include "TempDir.h"
#include "datafile/ListFile.h"
#include "datafile/WorkingCopy.h"
#include "log/Logger.h"
#include "module/ClientView.h"
#include "platform/OsFault.h"
#include "platform/OsProcess.h"
#include "platform/OsSystem.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildProcess.h"
#endif

namespace {
using halvextest::CTempDir;
namespace fs = std::filesystem;

std::string MenuBytes(uint32_t dwSeed) {
    return WithTrailer(EncodePackageList({MakePackage(1, "one", "C:\\pkg\\one" + std::to_string(dwSeed)),
                                          MakePackage(2, "two", "C:\\pkg\\two")}));
}
std::string ExBytes() { return WithTrailer(EncodePackageExList({MakePackageEx(1, "one", "key=1")})); }

// A client view's folder with its three lists and the right files a load
// left, and the process list naming its HalvexView.exe, this user's.
class CMachine {
public:
    CMachine() {
        fs::create_directories(m_dir.Native("data"));
        m_strData = ClientViewDataDir(m_dir.Dir());
        m_aBytes[0] = MenuBytes(0);
        m_aBytes[1] = ExBytes();
        m_aBytes[2] = MenuBytes(100);
        for (EPkgList kind : PKG_LISTS) {
            EXPECT_TRUE(WriteBinaryFile(ListPath(kind), m_aBytes[PkgListSlot(kind)]));
            if (HoldsPackageRecords(kind)) {
                const std::string& strBytes = m_aBytes[PkgListSlot(kind)];
                EXPECT_TRUE(OsWriteFileAtomic(GetRightFilePath(ListPath(kind)).c_str(), strBytes.data(),
                                              uint32_t(strBytes.size())));
            }
        }
        SListedProcess view;
        view.dwProcessId = OsGetCurrentProcessId();
        view.strExeFile = "HalvexView.exe";
        view.strPath = m_dir.Path("HalvexView.exe");
        view.owner.kind = EProcessOwner::CurrentUser;
        view.owner.strName = "this user";
        m_vecProcesses.push_back(view);
        OsSetProcessList(&m_vecProcesses);
    }
    ~CMachine() { OsSetProcessList(nullptr); }

    std::string ListPath(EPkgList kind) const { return PkgListPathIn(m_strData, kind); }
    fs::path Native(EPkgList kind) const { return m_dir.Native("data") / PkgListFileName(kind); }
    const std::string& Bytes(EPkgList kind) const { return m_aBytes[PkgListSlot(kind)]; }
    const CTempDir& Dir() const { return m_dir; }

private:
    CTempDir m_dir{"halvex-doctor"};
    std::string m_strData;
    std::string m_aBytes[PKG_LIST_COUNT];
    std::vector<SListedProcess> m_vecProcesses;
};

const SDoctorCheck* FindCheck(const SDoctorReport& r, const std::string& strCheck) {
    for (const auto& c : r.checks)
        if (c.strCheck == strCheck) return &c;
    return nullptr;
}

// The logger cuts a long name stem to whole characters within 62 bytes; the
// doctor asks the logger's own rule, so it finds the channel the host opened.
TEST(DoctorTest, FindsTheChannelOfAHostWhoseNameStemIsLongerThanTheChannelName) {
    CTempDir dir("halvex-doctor-host");
    std::string strStem = "doctorstem" + std::to_string(OsGetCurrentProcessId()) + "x";
    strStem.resize(70, 'x');
    const fs::path host = dir.Native(strStem + ".exe");
    SLogConfig config;
    config.dwOutput = OutChannel;
    config.strHostPath = CTempDir::ToCore(host);
    CLogger logger(config);
    const std::string strChannel = logger.GetChannelName();
    ASSERT_EQ(1 + 62u, strChannel.size()) << strChannel;
    ASSERT_TRUE(logger.GetChannel().IsOn());

    const SDoctorReport r = RunDoctor(host.string());
    ASSERT_TRUE(r.host);
    EXPECT_EQ(strChannel, r.host->strChannel);
    EXPECT_TRUE(r.host->block.bPresent);
    EXPECT_TRUE(r.host->bFollowable);
    const SDoctorCheck* pCheck = FindCheck(r, "channel " + strChannel);
    ASSERT_NE(nullptr, pCheck);
    EXPECT_EQ(EDoctorStatus::Ok, pCheck->status);
    EXPECT_NE(std::string::npos, pCheck->strDetail.find("open, this user's")) << pCheck->strDetail;
}

// A list that changed since its copy is told as what a refresh would bring.
TEST(DoctorTest, TellsWhetherTheListsChangedSinceTheirLastCopy) {
    CMachine machine;
    SDoctorReport r = RunDoctor(std::nullopt);
    ASSERT_EQ(2u, r.rights.size());
    EXPECT_EQ(std::optional<bool>(false), r.ListsChanged());
    const SDoctorCheck* pCheck = FindCheck(r, "lists since the last copy");
    ASSERT_NE(nullptr, pCheck);
    EXPECT_NE(std::string::npos, pCheck->strDetail.find("a refresh brings nothing")) << pCheck->strDetail;

    ASSERT_TRUE(WriteBinaryFile(machine.ListPath(EPkgList::Store), MenuBytes(200)));
    r = RunDoctor(std::nullopt);
    EXPECT_EQ(std::optional<bool>(false), r.rights[0].bListChanged);
    EXPECT_EQ(std::optional<bool>(true), r.rights[1].bListChanged);
    EXPECT_EQ(std::optional<bool>(true), r.ListsChanged());
    pCheck = FindCheck(r, "lists since the last copy");
    ASSERT_NE(nullptr, pCheck);
    EXPECT_EQ(EDoctorStatus::Ok, pCheck->status);
    EXPECT_NE(std::string::npos, pCheck->strDetail.find("PkgStoreList.dat changed since the last copy"))
        << pCheck->strDetail;
}

// A bad CRC written a moment ago: what is known (when it was written, what a
// load does about it), never that somebody is writing it.
TEST(DoctorTest, SaysWhenABadListWasWrittenAndHowLongALoadWaitsForIt) {
    CMachine machine;
    std::string strBad = machine.Bytes(EPkgList::Extension);
    strBad[strBad.size() - 1] ^= 0x5A;
    ASSERT_TRUE(WriteBinaryFile(machine.ListPath(EPkgList::Extension), strBad));
    const SDoctorReport r = RunDoctor(std::nullopt);
    const SDoctorCheck* pCheck = FindCheck(r, "list PkgMenuListEx.dat");
    ASSERT_NE(nullptr, pCheck);
    EXPECT_EQ(EDoctorStatus::Warn, pCheck->status);
    EXPECT_EQ(std::string::npos, pCheck->strDetail.find("right now")) << pCheck->strDetail;
    EXPECT_NE(std::string::npos, pCheck->strDetail.find(" s ago, so a host that loads now still waits for it, for up to 3.1 s"))
        << pCheck->strDetail;
    EXPECT_FALSE(r.lists[1].bCrcRight);
    EXPECT_FALSE(r.lists[1].bChanging);
}

#ifndef _WIN32
// Everything the doctor could change in a folder: each entry's identity,
// size, mode, links and both times (the change time moves on any write,
// rename, link or mode change), and the folder's own.
std::map<std::string, std::vector<int64_t>> Snapshot(const fs::path& dir) {
    std::map<std::string, std::vector<int64_t>> state;
    auto add = [&](const fs::path& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        state[path.string()] = {int64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mode), int64_t(st.st_nlink),
                                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    };
    add(dir);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) add(entry.path());
    return state;
}

// Runs fn on a thread of its own and fails, instead of hanging the suite,
// when it has not returned within the deadline; then unblocks whatever open
// of a FIFO it waits in, so the thread can be joined.
void WithinDeadline(const std::function<void()>& fn, const std::vector<fs::path>& vecFifos) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread thread([&] {
        fn();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the doctor blocked on a pipe at a list's or channel's name";
        while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            for (const fs::path& fifo : vecFifos) {
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
    }
    thread.join();
}

// Nothing is written: every entry of the client view's folder as it was,
// and no call of the file layer that writes, renames, deletes or changes
// attributes (the fault seam fails any that comes, and counts it).
TEST(DoctorTest, WritesNothing) {
    CMachine machine;
    ASSERT_TRUE(WriteBinaryFile(machine.Dir().Path("data\\PkgMenuList.dat_.0123456789abcdef.4194000.1.0.tmp"), "x"));
    const auto before = Snapshot(machine.Dir().Root());
    const SOsFaultPlan aPlans[] = {{0, EOsCall::Write, EOsFault::Refused, 0},
                                   {0, EOsCall::Rename, EOsFault::Refused, 0},
                                   {0, EOsCall::Delete, EOsFault::Refused, 0},
                                   {0, EOsCall::Attributes, EOsFault::Refused, 0}};
    OsArmFaults(aPlans, 4);
    const SDoctorReport r = RunDoctor(std::nullopt);
    const uint32_t dwFired = OsFaultsFired();
    OsArmFault(SOsFaultPlan());
    EXPECT_EQ(0u, dwFired) << "the doctor asked to write, rename, delete or change attributes";
    EXPECT_EQ(before, Snapshot(machine.Dir().Root()));
    EXPECT_EQ(EDoctorStatus::Ok, FindCheck(r, "list PkgMenuList.dat")->status);
}

// A FIFO at a list's name, at a right file's name and at the host's channel
// block, planted before the run and swapped in and out of a list's name
// during runs: no look waits on one.
TEST(DoctorTest, APipeAtAnyNameItLooksAtDoesNotHoldItUp) {
    CMachine machine;
    CTempDir hostDir("halvex-doctor-fifo");
    const std::string strStem = "doctorfifo" + std::to_string(OsGetCurrentProcessId());
    const fs::path host = hostDir.Native(strStem + ".exe");
    const fs::path block = "/dev/shm/Global." + strStem + ".mem";
    const fs::path extension = machine.Native(EPkgList::Extension);
    const fs::path right = machine.Dir().Native("data") / "PkgStoreList.dat_";
    fs::remove(right);
    const fs::path swapped = machine.Dir().Native("fifo");
    for (const fs::path& fifo : {extension, right, block, swapped}) {
        fs::remove(fifo);
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)) << fifo;
    }
    WithinDeadline(
        [&] {
            const SDoctorReport r = RunDoctor(host.string());
            EXPECT_EQ(EDoctorStatus::Fail, FindCheck(r, "list PkgMenuListEx.dat")->status);
            EXPECT_NE(std::string::npos, FindCheck(r, "list PkgMenuListEx.dat")->strDetail.find("named pipe"));
            EXPECT_FALSE(r.host->bFollowable);
        },
        {extension, right, block, swapped});
    fs::remove(block);

    // The menu list and a FIFO trade places again and again while the doctor
    // runs: a look by name before an open would meet the FIFO at the open.
    const fs::path menu = machine.Native(EPkgList::Menu);
    const fs::path parked = machine.Dir().Native("parked");
    std::atomic<bool> bStop{false};
    std::thread swapper([&] {
        std::error_code ec;
        while (!bStop) {
            fs::rename(menu, parked, ec);
            fs::rename(swapped, menu, ec);
            std::this_thread::yield();
            fs::rename(menu, swapped, ec);
            fs::rename(parked, menu, ec);
        }
    });
    WithinDeadline(
        [&] {
            for (int i = 0; i < 10; ++i) RunDoctor(std::nullopt);
        },
        {menu, swapped, extension, right});
    bStop = true;
    swapper.join();
}

// The doctor in a loop while a host loads (an exclusive read of the menu
// list and the atomic write of its copy, as a load makes them) and the client
// view rewrites its store list (the exclusive create-open it writes with), each
// in a process of its own: neither ever meets the doctor's hold, and the
// doctor asks for no lock of any kind (the seam fails any that comes).
TEST(DoctorTest, TakesNoLockWhileAHostLoadsAndTheClientViewRewrites) {
    CMachine machine;
    const fs::path stop = machine.Dir().Native("stop");
    const std::string strMenu = machine.ListPath(EPkgList::Menu);
    const std::string strStore = machine.ListPath(EPkgList::Store);
    // Each returns how many of its steps met another process's hold (at most 100).
    auto host = [&] {
        int nHeld = 0, nLoads = 0;
        CCheckedList list;
        while (!fs::exists(stop) || nLoads < 20) {
            const SListRead read = ReadListOnce(strMenu, EListOpen::Exclusive, list);
            if (read.result == EListResult::Held) ++nHeld;
            const std::string strBytes = CheckedBytes(list, true);
            if (read.result == EListResult::Checked && !OsWriteFileAtomic(GetRightFilePath(strMenu).c_str(), strBytes.data(),
                                                   uint32_t(strBytes.size())))
                ++nHeld;
            ++nLoads;
        }
        return std::min(nHeld, 100);
    };
    auto writer = [&] {
        int nRefused = 0, nWrites = 0;
        while (!fs::exists(stop) || nWrites < 20) {
            const std::string strBytes = MenuBytes(uint32_t(nWrites++ % 2) + 100);
            CFile file;
            if (!file.Open(strStore.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive)) {
                ++nRefused;
                continue;
            }
            file.Write(strBytes.data(), uint32_t(strBytes.size()));
            file.Close();
        }
        return std::min(nRefused, 100);
    };
    childtest::CChild hostChild, writerChild;
    ASSERT_TRUE(hostChild.Run(host));
    ASSERT_TRUE(writerChild.Run(writer));

    OsArmFault({0, EOsCall::Lock, EOsFault::Refused, 0});
    int nRuns = 0;
    for (; nRuns < 15; ++nRuns) RunDoctor(std::nullopt);
    const uint32_t dwLocks = OsFaultsFired();
    OsArmFault(SOsFaultPlan());
    WriteBinaryFile(CTempDir::ToCore(stop), "stop");

    // Exit codes: the count of refusals (at most 100), or 128 and the signal that ended it.
    const int nHostExit = hostChild.Wait();
    const int nWriterExit = writerChild.Wait();
    EXPECT_EQ(0u, dwLocks) << "the doctor asked for a lock in " << nRuns << " runs";
    EXPECT_EQ(0, nHostExit) << "the host's reads or copies met a hold";
    EXPECT_EQ(0, nWriterExit) << "the client view's rewrites were refused";
}
#endif
}  // namespace
