// A tool's forecast of what the next working copy does with a right file must
// be what the write then does: keep it untouched, replace it, or be refused
// with the same error. Each state is forecast first, then written for real.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "TempNameSupport.h"
#include "platform/OsFile.h"
#include "platform/OsInspect.h"
#include "platform/OsSystem.h"
#ifndef _WIN32
#include "ChildProcess.h"
#endif

using halvextest::CTempDir;
namespace fs = std::filesystem;

namespace {
// The bytes every write here sends; LeaveCopy writes the same bytes, so a file it leaves matches
// what the next write would produce.
const std::string BYTES = "list bytes and a trailer";

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the caller stats or changes it.
void WriteNative(const fs::path& path, const std::string& strBytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << strBytes;
}

// Reads the whole file in binary mode; a missing file yields an empty string, because the failed
// stream gives no characters.
std::string ReadNative(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A right file left by an earlier write: the same bytes, the fixed mode.
void LeaveCopy(const fs::path& path) {
    WriteNative(path, BYTES);
    // Sets exactly 0644 and replaces whatever the umask gave, so the read-only and another-mode
    // cases each differ from a kept copy by one bit.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}
}  // namespace

// Each case gets a fresh directory, and the forecast runs before the real write so that the write
// cannot shape what was forecast.
TEST(WriteForecastTest, ForecastIsWhatTheWriteDoes) {
    // Whole seconds: every file system keeps them as they are.
    const auto hourAgo =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The set-up builds one state of the right file, and the outcome is what both the forecast and
    // the write must agree on.
    const struct {
        const char* pszCase;
        void (*pfnSetUp)(const fs::path& right, const fs::path& dir);
        EWriteForecast outcome;
    } aCases[] = {
        {"no file", [](const fs::path&, const fs::path&) {}, EWriteForecast::Replace},
        {"the same bytes", [](const fs::path& right, const fs::path&) { LeaveCopy(right); }, EWriteForecast::Keep},
        {"other bytes", [](const fs::path& right, const fs::path&) { WriteNative(right, "older list"); },
         EWriteForecast::Replace},
        {"a second name",
         [](const fs::path& right, const fs::path& dir) {
             LeaveCopy(right);
             // Identical bytes and mode, but a link count of 2: Replace is expected, so a file
             // shared with another name is not kept.
             fs::create_hard_link(right, dir / "second");
         },
         EWriteForecast::Replace},
        {"a directory", [](const fs::path& right, const fs::path&) { fs::create_directory(right); },
         EWriteForecast::Refuse},
        {"read-only",
         [](const fs::path& right, const fs::path&) {
             LeaveCopy(right);
             // The bytes still match, yet Refuse is expected: matching bytes alone do not make a
             // file kept.
             fs::permissions(right, fs::perms::owner_write, fs::perm_options::remove);
         },
         EWriteForecast::Refuse},
#ifndef _WIN32
        {"another mode",
         [](const fs::path& right, const fs::path&) {
             LeaveCopy(right);
             // Same bytes, mode 0664 instead of 0644: the write must replace the file rather than
             // keep it.
             fs::permissions(right, fs::perms::group_write, fs::perm_options::add);
         },
         EWriteForecast::Replace},
#endif
    };
    for (const auto& c : aCases) {
        CTempDir dir("halvexforecast");
        const fs::path right = dir.Native("PkgMenuList.dat_");
        c.pfnSetUp(right, dir.Root());
        std::error_code ec;
        // Backdating by an hour lets the checks below tell kept from replaced by the modification
        // time; the no-file and directory cases have nothing to backdate, and errors are ignored
        // through ec.
        if (fs::exists(right, ec) && !fs::is_directory(right, ec)) fs::last_write_time(right, hourAgo, ec);
        const std::string strRight = dir.Path("PkgMenuList.dat_");

        SWriteForecast forecast;
        OsForecastWriteFileAtomic(strRight.c_str(), BYTES.data(), uint32_t(BYTES.size()), forecast);
        EXPECT_EQ(int(c.outcome), int(forecast.outcome)) << c.pszCase << ": " << forecast.strReason;
        // Every outcome, Keep included, must come with a reason.
        EXPECT_FALSE(forecast.strReason.empty()) << c.pszCase;

        const int nWritten = OsWriteFileAtomic(strRight.c_str(), BYTES.data(), uint32_t(BYTES.size()));
        // Read right after the write, before any EXPECT could touch the error state.
        const uint32_t dwError = OsGetLastError();
        switch (c.outcome) {
            case EWriteForecast::Keep:
                EXPECT_EQ(1, nWritten) << c.pszCase;
                // A Keep still reports success, and the unchanged time shows the file was not
                // rewritten.
                EXPECT_EQ(hourAgo, fs::last_write_time(right)) << c.pszCase << ": rewritten, not kept";
                break;
            case EWriteForecast::Replace:
                EXPECT_EQ(1, nWritten) << c.pszCase;
                EXPECT_EQ(BYTES, ReadNative(right)) << c.pszCase;
                // A Replace must leave both the right bytes and a time other than the backdated
                // one.
                EXPECT_NE(hourAgo, fs::last_write_time(right)) << c.pszCase << ": kept, not replaced";
                break;
            case EWriteForecast::Refuse:
                EXPECT_EQ(0, nWritten) << c.pszCase;
                // A refusal must fail with exactly the error code that the forecast predicted.
                EXPECT_EQ(forecast.dwError, dwError) << c.pszCase;
                break;
        }
    }
}

TEST(WriteForecastTest, FileFactsTellNamesOwnerAndKind) {
    CTempDir dir("halvexfacts");
    LeaveCopy(dir.Native("one"));
    // The second name makes the link count 2, which dwLinks must report.
    fs::create_hard_link(dir.Native("one"), dir.Native("two"));
    SFileFacts facts;
    ASSERT_EQ(1, OsGetFileFacts(dir.Path("one").c_str(), facts));
    EXPECT_TRUE(facts.bExists && facts.bRegular && facts.bOwn) << facts.strKind << " " << facts.strOwner;
    EXPECT_EQ(2u, facts.dwLinks);
    EXPECT_EQ(BYTES.size(), facts.nSize);
    EXPECT_FALSE(facts.strOwner.empty());
    ASSERT_EQ(1, OsGetFileFacts(dir.Dir().c_str(), facts));
    EXPECT_TRUE(facts.bDirectory && !facts.bRegular) << facts.strKind;
    // A missing path answers 0, but it still fills facts with bExists false.
    EXPECT_EQ(0, OsGetFileFacts(dir.Path("none").c_str(), facts));
    EXPECT_FALSE(facts.bExists);
    EXPECT_EQ(1, OsMayCreateIn(dir.Dir().c_str()));
    uint64_t nFree = 0;
    EXPECT_EQ(1, OsGetFreeSpace(dir.Dir().c_str(), nFree));
    EXPECT_GT(nFree, 0u);
}

#ifndef _WIN32
// Leftovers of a write whose process died are shown as the next write's
// sweep then treats them: a dead writer's goes, a live one's stays, and a
// name of no writer of ours is shown as foreign and stays.
TEST(WriteForecastTest, LeftoversAreSweptAsListed) {
    CTempDir dir("halvexleft");
    // The dead writer's name uses the pid of a process that has ended; the live one uses this
    // process's pid and its real start time, so the listing can match it to a running writer.
    const pid_t pidDead = childtest::EndedProcess();
    ASSERT_GT(pidDead, 0);
    const std::string strBoot = BootId();
    const std::string strDead = TempNameOf("PkgMenuList.dat_", strBoot, pidDead, 1);
    const std::string strLive = TempNameOf("PkgMenuList.dat_", strBoot, getpid(), StartOf(getpid()));
    WriteNative(dir.Native(strDead), "dead");
    WriteNative(dir.Native(strLive), "live");
    // The segments between base and ".tmp" do not form a writer's name, so this file is listed as
    // foreign.
    WriteNative(dir.Native("PkgMenuList.dat_.x.0.tmp"), "not ours");

    std::vector<SWriteLeftover> vecLeft;
    ASSERT_EQ(1, OsListWriteLeftovers(dir.Path("PkgMenuList.dat_").c_str(), vecLeft));
    ASSERT_EQ(3u, vecLeft.size());
    for (const SWriteLeftover& left : vecLeft) {
        EXPECT_EQ(left.strName == "PkgMenuList.dat_.x.0.tmp", left.bForeign) << left.strName;
        if (left.bForeign) {
            EXPECT_FALSE(left.bSwept || left.bWriterAlive) << left.strName;
            continue;
        }
        const bool bDead = left.strName == strDead;
        EXPECT_EQ(bDead ? uint32_t(pidDead) : uint32_t(getpid()), left.dwProcessId) << left.strName;
        EXPECT_EQ(!bDead, left.bWriterAlive) << left.strName;
        // For the dead writer's temporary, bSwept and strWhy tell what the sweep will do.
        EXPECT_EQ(bDead, left.bSwept) << left.strName << ": " << left.strWhy;
    }

    // The sweep removes only the dead writer's temporary; the live writer's and the foreign name
    // stay, as the listing showed.
    EXPECT_EQ(1, OsSweepDeadTemps(dir.Path("PkgMenuList.dat_").c_str()));
    EXPECT_FALSE(fs::exists(dir.Native(strDead)));
    EXPECT_TRUE(fs::exists(dir.Native(strLive)));
    EXPECT_TRUE(fs::exists(dir.Native("PkgMenuList.dat_.x.0.tmp")));
}
#endif
