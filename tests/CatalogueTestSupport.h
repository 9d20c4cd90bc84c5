// Shared fixtures of the catalogue and working-copy suites: a temporary
// directory that cleans up after itself, list files written with the test
// encoder, and counting of log lines captured from standard output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ListEncoder.h"
#include "TempDir.h"
#include "catalogue/packagelist.h"
#include "module/HalvexCode.h"

namespace cattest {

using halvextest::CTempDir;

inline std::string WriteMenuList(const std::string& strPath, const std::vector<CPackageInfo>& vecInfo) {
    const std::string strBytes = WithTrailer(EncodePackageList(vecInfo));
    EXPECT_TRUE(WriteBinaryFile(strPath, strBytes)) << strPath;
    return strBytes;
}

inline std::string WriteExList(const std::string& strPath, const std::vector<CPackageExInfo>& vecExInfo) {
    const std::string strBytes = WithTrailer(EncodePackageExList(vecExInfo));
    EXPECT_TRUE(WriteBinaryFile(strPath, strBytes)) << strPath;
    return strBytes;
}

// Puts a file's last write an hour back: damage nobody is writing any more,
// rather than a writer at work.
inline void WrittenLongAgo(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ec);
    EXPECT_FALSE(ec) << path << ": " << ec.message();
}

// Number of lines of the captured output whose level tag and text are
// exactly these ("[Info]|text\n" ends the line).
inline int CountLines(const std::string& strOutput, const std::string& strLevel, const std::string& strText) {
    const std::string strNeedle = "|[" + strLevel + "]|" + strText + "\n";
    int n = 0;
    for (size_t nPos = strOutput.find(strNeedle); nPos != std::string::npos;
         nPos = strOutput.find(strNeedle, nPos + strNeedle.size()))
        ++n;
    return n;
}

// The captured lines from their level tag on ("[Info]|text"), in order: the
// time and thread tags in front vary from run to run.
inline std::vector<std::string> Messages(const std::string& strOutput) {
    std::vector<std::string> vec;
    size_t nStart = 0;
    while (nStart < strOutput.size()) {
        size_t nEnd = strOutput.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = strOutput.size();
        const std::string strLine = strOutput.substr(nStart, nEnd - nStart);
        size_t nPos = strLine.find("]|");
        if (nPos != std::string::npos) nPos = strLine.find("]|", nPos + 2);
        vec.push_back(nPos == std::string::npos ? strLine : strLine.substr(nPos + 2));
        nStart = nEnd + 1;
    }
    return vec;
}

// Entries of a map, walked under its lock; a derived class reaches the
// protected members the loading code walks itself.
class CInspectableList : public CPackageList {
public:
    std::vector<uint32_t> Ids() {
        CScopedLock lock(m_csLock);
        std::vector<uint32_t> vec;
        VisitRecords([&vec](const CStoredInfo& info) { vec.push_back(info.GetId()); });
        return vec;
    }
    CCriticalSection& Lock() { return m_csLock; }
};

inline SPackageInfo Find(CPackageList& list, uint32_t dwId, bool& bFound) {
    SPackageInfo info;
    info.PkgId = dwId;
    bFound = list.FindInfo(info) == 1;
    return info;
}

// A data directory of the three lists' paths, each test starting from fresh
// working copies, and a load whose log lines are captured.
class CListDirTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }

    // The captured lines go to pOut when given.
    int LoadQuietly(CPackageList& list, std::string* pOut = nullptr) {
        testing::internal::CaptureStdout();
        const int nResult = list.LoadPkgList(m_strMenu.c_str(), m_strEx.c_str(), m_strStore.c_str());
        std::string strOut = testing::internal::GetCapturedStdout();
        if (pOut) *pOut = std::move(strOut);
        return nResult;
    }

    CTempDir m_dir;
    std::string m_strMenu = m_dir.Path("PkgMenuList.dat");
    std::string m_strEx = m_dir.Path("PkgMenuListEx.dat");
    std::string m_strStore = m_dir.Path("PkgStoreList.dat");
};

inline std::string FieldText(const CByteField& field) {
    return std::string(reinterpret_cast<const char*>(field.GetData()), field.GetLength());
}

}  // namespace cattest
