// One load of a small catalogue, with each call the file layer makes to the
// system failing in turn, for each kind of failure the field shows: whatever
// fails, the load ends, every answer is its own id's or absent, a failure
// that costs an answer is named in the log, and nothing is left behind: no
// temporary in the folder, no open file, no mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CatalogueTestSupport.h"
#include "ProcessCounts.h"
#include "SeamTestSupport.h"
#include "datafile/WorkingCopy.h"
#include "platform/OsFault.h"
#include "platform/OsMemory.h"
#include "platform/OsSystem.h"

using namespace cattest;
using halvextest::CountOpenFiles;
using halvextest::CountRegions;
using halvextest::ERegion;

namespace {
namespace fs = std::filesystem;

// Each package's paths carry its own id, so an answer of another list's
// record, or another id's, shows.
const std::vector<std::pair<uint32_t, std::string>> MERGED = {{2, "V:\\p2\\two"}, {3, "C:\\p3\\three"}, {7, "C:\\p7\\seven"}};

struct SKind {
    EOsFault fault;
    const char* pszName;
    const char* pszReason;  // how the log names it
    const char* pszOrElse;  // or this: the loader's line for exhausted memory
    bool bClears;           // retried until it passes: the whole catalogue every time
};
const SKind KINDS[] = {
    {EOsFault::Refused, "lasting refusal", "access denied", nullptr, false},
    {EOsFault::Held, "held file", nullptr, nullptr, true},
    {EOsFault::IoError, "I/O error", "device error", nullptr, false},
    {EOsFault::Interrupted, "interrupted call", nullptr, nullptr, true},
    {EOsFault::NoRoom, "no room", "no room on the disk", nullptr, false},
    {EOsFault::NoMemory, "allocation failure", "not enough memory", "[Error]|LoadVLFFromFile Exception.", false},
};

class FaultWalkTest : public CListDirTest {
protected:
    void SetUp() override {
        CListDirTest::SetUp();
        OsObservePoints(&seamtest::NoWait);
        m_strMenuBytes = WithTrailer(EncodePackageList({MakePackage(1, "one", "C:\\p1\\one"), MakePackage(2, "two", "C:\\p2\\two"),
                                                        MakePackage(3, "three", "C:\\p3\\three")}));
        m_strStoreBytes = WithTrailer(EncodePackageList({MakePackage(7, "seven", "C:\\p7\\seven")}));
        m_strExBytes = WithTrailer(EncodePackageExList(
            {MakePackageEx(2, "two", "2=V:\\p2\\two"), MakePackageEx(3, "three"), MakePackageEx(7, "seven")}));
    }
    void TearDown() override {
        OsArmFault(SOsFaultPlan());
        OsObservePoints(nullptr);
    }

    // The folder as a load finds it: the lists, and their right files as an
    // earlier host left them or none; the module just loaded.
    void Prepare(bool bRightFiles) {
        ASSERT_TRUE(WriteBinaryFile(m_strMenu, m_strMenuBytes));
        ASSERT_TRUE(WriteBinaryFile(m_strStore, m_strStoreBytes));
        ASSERT_TRUE(WriteBinaryFile(m_strEx, m_strExBytes));
        for (const auto& [pszName, pstrBytes] : {std::pair{"PkgMenuList.dat_", &m_strMenuBytes},
                                                 std::pair{"PkgStoreList.dat_", &m_strStoreBytes}}) {
            const fs::path right = m_dir.Native(pszName);
            fs::remove(right);
            if (!bRightFiles) continue;
            ASSERT_TRUE(WriteBinaryFile(m_dir.Path(pszName), *pstrBytes));
#ifndef _WIN32
            fs::permissions(right, fs::perms(0644), fs::perm_options::replace);
#endif
        }
        ReleaseCopyFreshness();
        Reset();
    }

    // One load under the plan; the answers of the catalogue it built, and
    // whether they are the whole merged catalogue.
    std::vector<std::pair<uint32_t, std::string>> Load(const SOsFaultPlan& plan, std::string& strOut) {
        CPackageList list;
        OsArmFault(plan);
        LoadQuietly(list, &strOut);
        m_dwCalls = OsFaultCalls();
        m_dwFired = OsFaultsFired();
        OsArmFault(SOsFaultPlan());
        std::vector<std::pair<uint32_t, std::string>> vec;
        for (const uint32_t dwId : {1u, 2u, 3u, 7u}) {
            std::string strPath;
            // An empty path (a package only the extension list names) answers nothing.
            if (list.FindPath(dwId, strPath) && !strPath.empty()) vec.emplace_back(dwId, strPath);
        }
        return vec;
    }

    std::vector<std::string> Leftovers() const {
        std::vector<std::string> vec;
        for (const auto& entry : fs::directory_iterator(m_dir.Root())) {
            const std::string strName = entry.path().filename().string();
            if (strName != "PkgMenuList.dat" && strName != "PkgStoreList.dat" && strName != "PkgMenuListEx.dat" &&
                strName != "PkgMenuList.dat_" && strName != "PkgStoreList.dat_")
                vec.push_back(strName);
        }
        return vec;
    }

    std::string m_strMenuBytes, m_strStoreBytes, m_strExBytes;
    uint32_t m_dwCalls = 0, m_dwFired = 0;
};
}  // namespace

TEST_F(FaultWalkTest, EveryCallOfALoadFailingInTurn) {
    std::string strOut;
    // Warmed up: the logger's outputs are open before the counts are taken.
    Prepare(false);
    ASSERT_EQ(MERGED, Load(SOsFaultPlan(), strOut)) << strOut;
    const size_t nFds = CountOpenFiles();
    [[maybe_unused]] const size_t nMaps = CountRegions(ERegion::Blocks);  // compared but under a sanitizer
    const size_t nLargeBytes = OsLargeBytesHeld();
    uint32_t dwWalked = 0;
    std::string strCounts;
    for (const bool bRightFiles : {false, true}) {
        const char* pszState = bRightFiles ? "copies already right" : "fresh copies";
        Prepare(bRightFiles);
        ASSERT_EQ(MERGED, Load(SOsFaultPlan(), strOut)) << pszState << strOut;
        const uint32_t dwCalls = m_dwCalls;
        ASSERT_GT(dwCalls, 10u) << pszState << ": the seam sees the load's calls";
        strCounts += std::string(strCounts.empty() ? "" : ", ") + std::to_string(dwCalls) + " calls with " + pszState;
        for (const SKind& kind : KINDS) {
            for (uint32_t k = 1; k <= dwCalls; ++k) {
                const std::string strCase = std::string(pszState) + ", " + kind.pszName + " at call " + std::to_string(k);
                Prepare(bRightFiles);
                SOsFaultPlan plan;
                plan.dwCall = k;
                plan.fault = kind.fault;
                const auto vecAnswers = Load(plan, strOut);
                ++dwWalked;
                for (const auto& [dwId, strPath] : vecAnswers) {
                    EXPECT_NE(std::string::npos, strPath.find("\\p" + std::to_string(dwId) + "\\"))
                        << strCase << ": id " << dwId << " answered " << strPath;
                }
                if (kind.bClears) {
                    EXPECT_EQ(MERGED, vecAnswers) << strCase << strOut;
                } else if (m_dwFired && vecAnswers != MERGED) {
                    EXPECT_TRUE(strOut.find(kind.pszReason) != std::string::npos ||
                                (kind.pszOrElse && strOut.find(kind.pszOrElse) != std::string::npos)) << strCase << ": not named; answers " << vecAnswers.size() << "\n" << strOut;
                }
                EXPECT_EQ(std::vector<std::string>{}, Leftovers()) << strCase;
                EXPECT_EQ(nFds, CountOpenFiles()) << strCase;
                // Our own blocks, counted where they are mapped; and the
                // process's regions, but for a sanitizer's allocator, which
                // maps a region the first time a size of block is asked for.
                EXPECT_EQ(nLargeBytes, OsLargeBytesHeld()) << strCase;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
                EXPECT_EQ(nMaps, CountRegions(ERegion::Blocks)) << strCase;
#endif
                if (HasFailure()) return;  // one case told in full, not hundreds alike
            }
        }
    }
    printf("walked %u loads: %s; x %zu kinds of failure\n", dwWalked, strCounts.c_str(), std::size(KINDS));
    RecordProperty("loads_walked", int(dwWalked));
}
