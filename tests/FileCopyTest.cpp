// A working copy made from an open file, checked through its own handle
// before it takes its name, and the keep check that opens the file it keeps:
// the same rows for both backends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ProcessCounts.h"
#include "TempDir.h"
#include "platform/OsFault.h"
#include "platform/OsFile.h"
#include "platform/OsSystem.h"

using halvextest::CountOpenFiles;
using halvextest::CountRegions;
using halvextest::CTempDir;
using halvextest::ERegion;
namespace fs = std::filesystem;

namespace {
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& path, const std::string& strBytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << strBytes;
}

// Everything an open file gives from its position to its end.
std::string ReadRest(CFile& file) {
    std::string strBytes;
    char buf[64 * 1024];
    while (const uint32_t dwRead = file.Read(buf, sizeof(buf))) strBytes.append(buf, dwRead);
    return strBytes;
}

std::set<std::string> NamesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Bytes no two offsets of a view or a chunk share, so a window copied to the
// wrong place shows.
std::string Pattern(size_t nBytes) {
    std::string str(nBytes, '\0');
    uint32_t x = 2463534242u;
    for (char& c : str) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return str;
}

uint32_t s_dwTempWrittenFault = 0;
uint32_t FailTempWritten(EOsCall point, const char*, uint32_t) {
    return point == EOsCall::TempWritten ? s_dwTempWrittenFault : 0;
}

enum class ETarget { None, Other, ReadOnly, Directory };

// Lays out the target's name as the row wants it; "" where the name holds
// no file's bytes.
std::string MakeTarget(ETarget target, const fs::path& path) {
    switch (target) {
        case ETarget::None: return "";
        case ETarget::Directory: fs::create_directory(path); return "";
        case ETarget::Other:
        case ETarget::ReadOnly: WriteAll(path, "the old copy"); break;
    }
    if (target == ETarget::ReadOnly) fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove);
    return "the old copy";
}

class FileCopyTest : public ::testing::Test {
protected:
    void TearDown() override {
        OsObservePoints(nullptr);
        OsArmFault(SOsFaultPlan());
    }
};
}  // namespace

TEST_F(FileCopyTest, CopyIsCheckedThroughItsHandleAndTakesTheNameOnlyWhenPlaced) {
    constexpr size_t MIB = size_t(1) << 20;
    const struct {
        const char* pszCase;
        ETarget target;
        size_t nSource;     // bytes in the source
        uint64_t nBytes;    // bytes asked for
        bool bPlace;
        bool bNoView;       // the system maps no view of the source: copied through a buffer
        uint32_t dwFault;   // the seam fails the point where the bytes are in
        bool bDirectoryBeforePlace;  // a directory takes the name while the copy is checked
        int nMade;
        uint32_t dwError;   // why not made, or why not placed
    } aCases[] = {
        {"a plain file placed", ETarget::None, 1000, 1000, true, false, 0, false, 1, 0},
        {"placed over another file", ETarget::Other, 1000, 1000, true, false, 0, false, 1, 0},
        {"the first bytes of a longer source", ETarget::None, 1000, 600, true, false, 0, false, 1, 0},
        {"a source of several views", ETarget::None, 9 * MIB + 123, 9 * MIB + 123, true, false, 0, false, 1, 0},
        {"no view to be had: several chunks", ETarget::None, 3 * MIB + 5, 3 * MIB + 5, true, true, 0, false, 1, 0},
        {"an empty source", ETarget::None, 0, 0, true, false, 0, false, 1, 0},
        {"over a read-only file", ETarget::ReadOnly, 100, 100, true, false, 0, false, 0, OS_ERROR_ACCESS_DENIED},
        {"over a directory", ETarget::Directory, 100, 100, true, false, 0, false, 0, OS_ERROR_ACCESS_DENIED},
        {"a source shorter than asked", ETarget::None, 100, 101, true, false, 0, false, 0, OS_ERROR_HANDLE_EOF},
        {"a source shorter than asked, no view", ETarget::None, 100, 101, true, true, 0, false, 0, OS_ERROR_HANDLE_EOF},
        {"no room once the bytes are in", ETarget::Other, 100, 100, true, false, OS_ERROR_DISK_FULL, false,
         0, OS_ERROR_DISK_FULL},
        {"a directory put at the name before it is placed", ETarget::None, 1000, 1000, true, false, 0, true, 1,
         OS_ERROR_ACCESS_DENIED},
        {"made and never placed", ETarget::Other, 1000, 1000, false, false, 0, false, 1, 0},
        {"made and never placed, nothing there", ETarget::None, 1000, 1000, false, false, 0, false, 1, 0},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszCase);
        CTempDir dir("filecopy");
        const std::string strSource = Pattern(c.nSource);
        WriteAll(dir.Native("list.dat"), strSource);
        const std::string strOld = MakeTarget(c.target, dir.Native("list.dat_"));
        const std::set<std::string> namesBefore = NamesIn(dir.Root());
        const std::string strWanted = strSource.substr(0, size_t(c.nBytes));
        s_dwTempWrittenFault = c.dwFault;
        OsObservePoints(&FailTempWritten);
        if (c.bNoView) OsArmFault({0, EOsCall::Block, EOsFault::NoMemory, 0});
        {
            CFile source;
            ASSERT_EQ(1, source.Open(dir.Path("list.dat").c_str(), CFile::modeRead | CFile::shareDenyWrite));
            COsFileCopy copy;
            const int nMade = copy.Make(dir.Path("list.dat_").c_str(), source, c.nBytes);
            const uint32_t dwError = OsGetLastError();
            OsObservePoints(nullptr);
#ifdef _WIN32
            // The Windows backend maps views of the source; here it was refused one.
            if (c.bNoView && c.nMade) {
                EXPECT_GT(OsFaultsFired(), 0u);
            }
#endif
            OsArmFault(SOsFaultPlan());
            EXPECT_EQ(c.nMade, nMade);
            if (!nMade) {
                EXPECT_EQ(c.dwError, dwError);
                EXPECT_FALSE(copy.GetFile().IsOpen());
            } else {
                // Checked before it takes the name: the old file still stands.
                EXPECT_EQ(strWanted, ReadRest(copy.GetFile()));
                if (c.target == ETarget::None) {
                    EXPECT_FALSE(fs::exists(dir.Native("list.dat_")));
                }
                if (!strOld.empty()) {
                    EXPECT_EQ(strOld, ReadAll(dir.Native("list.dat_")));
                }
            }
            if (nMade && c.bDirectoryBeforePlace) {
                fs::create_directory(dir.Native("list.dat_"));
                EXPECT_EQ(0, copy.Place());
                EXPECT_EQ(c.dwError, OsGetLastError());
            } else if (nMade && c.bPlace) {
                ASSERT_EQ(1, copy.Place());
                // Still open: the bytes checked are the bytes read next.
                ASSERT_TRUE(copy.GetFile().IsOpen());
                copy.GetFile().Seek(0, CFile::begin);
                EXPECT_EQ(strWanted, ReadRest(copy.GetFile()));
            }
        }
        // The copy and the source closed: only the target's name changed, if placed.
        std::set<std::string> namesAfter = namesBefore;
        if (c.bDirectoryBeforePlace) {
            namesAfter.insert("list.dat_");
            EXPECT_TRUE(fs::is_directory(dir.Native("list.dat_")));
        } else if (c.nMade && c.bPlace) {
            namesAfter.insert("list.dat_");
            EXPECT_EQ(strWanted, ReadAll(dir.Native("list.dat_")));
        } else if (c.target == ETarget::Directory) {
            EXPECT_TRUE(fs::is_directory(dir.Native("list.dat_")));
        } else if (!strOld.empty()) {
            EXPECT_EQ(strOld, ReadAll(dir.Native("list.dat_")));
        }
        EXPECT_EQ(namesAfter, NamesIn(dir.Root()));
    }
}

TEST_F(FileCopyTest, KeepCheckOpensOnlyAFileItWouldKeep) {
    const std::string strCopy = "the copy as a write of it leaves it";
    const struct {
        const char* pszCase;
        ETarget target;
        uint64_t nBytes;
        EWriteCheck expected;
        uint32_t dwError;
    } aCases[] = {
        {"this user's file of that size", ETarget::Other, strCopy.size(), EWriteCheck::Keep, 0},
        {"this user's file of another size", ETarget::Other, strCopy.size() + 1, EWriteCheck::Replace, 0},
        {"nothing at the name", ETarget::None, strCopy.size(), EWriteCheck::Absent, 0},
        {"a directory at the name", ETarget::Directory, strCopy.size(), EWriteCheck::Refuse, OS_ERROR_ACCESS_DENIED},
        {"a read-only file", ETarget::ReadOnly, strCopy.size(), EWriteCheck::Refuse, OS_ERROR_ACCESS_DENIED},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszCase);
        CTempDir dir("keepcheck");
        const std::string strPath = dir.Path("list.dat_");
        if (c.target == ETarget::Other || c.target == ETarget::ReadOnly) {
            // As the library's own write leaves it (mode, owner, one link).
            ASSERT_EQ(1, OsWriteFileAtomic(strPath.c_str(), strCopy.data(), uint32_t(strCopy.size())));
            if (c.target == ETarget::ReadOnly)
                fs::permissions(dir.Native("list.dat_"), fs::perms::owner_write, fs::perm_options::remove);
        } else {
            MakeTarget(c.target, dir.Native("list.dat_"));
        }
        // Whatever the file held before is let go.
        WriteAll(dir.Native("other.dat"), "another file");
        CFile file;
        ASSERT_EQ(1, file.Open(dir.Path("other.dat").c_str(), CFile::modeRead | CFile::shareDenyWrite));
        const EWriteCheck check = OsOpenFileToKeep(strPath.c_str(), c.nBytes, file);
        const uint32_t dwError = OsGetLastError();
        EXPECT_EQ(c.expected, check);
        if (c.expected == EWriteCheck::Refuse) {
            EXPECT_EQ(c.dwError, dwError);
        }
        if (c.expected == EWriteCheck::Keep) {
            ASSERT_TRUE(file.IsOpen());
            EXPECT_EQ(strCopy, ReadRest(file));
        } else {
            EXPECT_FALSE(file.IsOpen());
        }
    }
}

// Each call a copy makes to the system failing in turn, for each kind of
// failure the field shows: a copy that fails says so and the old file
// stands; one that succeeds holds the list's bytes; and nothing is left
// behind: no temporary, no open file, no view.
TEST_F(FileCopyTest, EveryCallOfACopyFailingInTurn) {
    // Two views of the source, the second a few bytes.
    const std::string strSource = Pattern((size_t(4) << 20) + 7);
    const std::string strOld = "the old copy";
    CTempDir dir("copywalk");
    const std::string strTarget = dir.Path("list.dat_");
    WriteAll(dir.Native("list.dat"), strSource);
    // One copy under the plan: 1 placed, 0 failed (the error in dwError).
    uint32_t dwCalls = 0;  // of the last copy
    auto copyUnder = [&](const SOsFaultPlan& plan, uint32_t& dwError) {
        WriteAll(dir.Native("list.dat_"), strOld);
        CFile source;
        EXPECT_EQ(1, source.Open(dir.Path("list.dat").c_str(), CFile::modeRead | CFile::shareDenyWrite));
        COsFileCopy copy;
        OsArmFault(plan);
        int nDone = copy.Make(strTarget.c_str(), source, strSource.size());
        if (nDone) nDone = copy.Place();
        dwError = OsGetLastError();
        dwCalls = OsFaultCalls();
        OsArmFault(SOsFaultPlan());
        return nDone;
    };
    uint32_t dwError = 0;
    const std::set<std::string> names = {"list.dat", "list.dat_"};
    // Warmed up before the counts by all a case does: the test framework's
    // first trace on Windows keeps a thread handle for the process's life.
    {
        SCOPED_TRACE("warming up");
        ASSERT_EQ(1, copyUnder(SOsFaultPlan(), dwError));
        ASSERT_EQ(strSource, ReadAll(dir.Native("list.dat_")));
        ASSERT_EQ(names, NamesIn(dir.Root()));
    }
    const uint32_t dwWalk = dwCalls;
    ASSERT_GT(dwWalk, 3u) << "the seam sees the copy's calls";
    RecordProperty("calls_walked", int(dwWalk));
    const size_t nFiles = CountOpenFiles();
    [[maybe_unused]] const size_t nViews = CountRegions(ERegion::Views);
    for (const EOsFault fault : {EOsFault::Refused, EOsFault::Held, EOsFault::IoError, EOsFault::Interrupted,
                                 EOsFault::NoRoom, EOsFault::NoMemory}) {
        for (uint32_t k = 1; k <= dwWalk; ++k) {
            SCOPED_TRACE("fault kind " + std::to_string(int(fault)) + " at call " + std::to_string(k));
            SOsFaultPlan plan;
            plan.dwCall = k;
            plan.fault = fault;
            if (copyUnder(plan, dwError)) {
                EXPECT_EQ(strSource, ReadAll(dir.Native("list.dat_")));
            } else {
                EXPECT_NE(0u, dwError);
                EXPECT_EQ(strOld, ReadAll(dir.Native("list.dat_")));
            }
            EXPECT_EQ(names, NamesIn(dir.Root()));
            EXPECT_EQ(nFiles, CountOpenFiles());
            // Not under a sanitizer: its allocator maps a region the first
            // time a size of block is asked for.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            EXPECT_EQ(nViews, CountRegions(ERegion::Views));
#endif
            if (HasFailure()) return;  // one case told in full, not dozens alike
        }
    }
}
