#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>

#include "ListEncoder.h"
#include "SeamTestSupport.h"
#include "TempDir.h"
#include "datafile/ListFile.h"
#include "platform/OsFault.h"

namespace {
// What lies at a list's name, and which of the system's calls fails.
enum class ELies { List, Nothing, Directory, ShortFile, WrongTrailer, Huge };

struct SReadCase {
    const char* pszCase;
    ELies lies;
    EOsCall failing;  // Any: none
    EOsFault fault;
    EListResult result;
    bool bError;  // the system's reason is kept
};

void PrintTo(const SReadCase& c, std::ostream* os) { *os << c.pszCase; }

class ListReadTest : public ::testing::TestWithParam<SReadCase> {
protected:
    void SetUp() override { OsObservePoints(&seamtest::NoWait); }  // held opens retried without the real pauses
    void TearDown() override {
        OsArmFault(SOsFaultPlan());
        OsObservePoints(nullptr);
    }
    halvextest::CTempDir m_dir{"listread"};
};

// Every way a read of a list ends is one result, and the loaders' lines
// and the copy's retries switch on it.
TEST_P(ListReadTest, EachEndIsOneResult) {
    const SReadCase& c = GetParam();
    const std::string strPath = m_dir.Path("PkgMenuList.dat");
    const std::filesystem::path native = m_dir.Native("PkgMenuList.dat");
    const std::string strPayload = EncodePackageList({MakePackage(7, "seven", "C:\\seven")});
    switch (c.lies) {
        case ELies::List: ASSERT_TRUE(WriteBinaryFile(native.string(), WithTrailer(strPayload))); break;
        case ELies::Nothing: break;
        case ELies::Directory: std::filesystem::create_directory(native); break;
        case ELies::ShortFile: ASSERT_TRUE(WriteBinaryFile(native.string(), "ab")); break;
        case ELies::WrongTrailer:
            ASSERT_TRUE(WriteBinaryFile(native.string(), strPayload + std::string(CRC_TRAILER_SIZE, '\0')));
            break;
        case ELies::Huge:  // sparse: 4 GiB of nothing, never read
            ASSERT_TRUE(WriteBinaryFile(native.string(), ""));
            std::filesystem::resize_file(native, uint64_t(1) << 32);
            break;
    }
    if (c.fault != EOsFault::None) {
        SOsFaultPlan plan;
        plan.call = c.failing;
        plan.fault = c.fault;
        OsArmFault(plan);
    }
    CCheckedList list;
    const SListRead read = ReadListFile(strPath, EListSource::RightFile, list);
    OsArmFault(SOsFaultPlan());
    EXPECT_EQ(int(c.result), int(read.result));
    if (c.bError) {
        EXPECT_NE(0u, read.dwError) << "the system's reason is kept";
    }
    EXPECT_EQ(c.result == EListResult::Checked, list.IsChecked());
    EXPECT_EQ(c.result == EListResult::Checked ? strPayload.size() : 0u, list.GetSize());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ListReadTest,
    ::testing::Values(
        SReadCase{"checked", ELies::List, EOsCall::Any, EOsFault::None, EListResult::Checked, false},
        SReadCase{"missing", ELies::Nothing, EOsCall::Any, EOsFault::None, EListResult::NotOpened, true},
        SReadCase{"a directory at the name", ELies::Directory, EOsCall::Any, EOsFault::None, EListResult::NotOpened,
                  true},
        SReadCase{"refused", ELies::List, EOsCall::Open, EOsFault::Refused, EListResult::NotOpened, true},
        SReadCase{"held through every attempt", ELies::List, EOsCall::Open, EOsFault::Held, EListResult::Held, true},
        SReadCase{"held in the middle of the read", ELies::List, EOsCall::Read, EOsFault::Held, EListResult::Held,
                  true},
        SReadCase{"the device fails the read", ELies::List, EOsCall::Read, EOsFault::IoError,
                  EListResult::DeviceError, true},
        SReadCase{"shorter than its trailer", ELies::ShortFile, EOsCall::Any, EOsFault::None, EListResult::Damaged,
                  false},
        SReadCase{"not matching its trailer", ELies::WrongTrailer, EOsCall::Any, EOsFault::None,
                  EListResult::Damaged, false}
#ifndef _WIN32  // a sparse file: Windows would write its 4 GiB
        ,
        SReadCase{"4 GiB", ELies::Huge, EOsCall::Any, EOsFault::None, EListResult::Unread, true}
#endif
        ));
}  // namespace

namespace {
// A decode that takes the payload's bytes as a window gives them, up to
// dwStopAt of them, then gives dwResult (or raises).
class CTakingDecode final : public IListDecode {
public:
    CTakingDecode(uint32_t dwStopAt, int nResult, bool bRaise) : m_dwStopAt(dwStopAt), m_nResult(nResult), m_bRaise(bRaise) {}
    int Decode(CListWindow& win) override {
        m_strTaken.clear();
        for (;;) {
            CByteReader& reader = win.Reader();
            while (m_strTaken.size() < m_dwStopAt) {
                uint8_t b = 0;
                if (reader.ReadU8(b) != 0) break;
                m_strTaken.push_back(char(b));
            }
            if (m_strTaken.size() >= m_dwStopAt || !win.More(reader.GetOffset())) break;
        }
        if (m_bRaise) throw std::bad_alloc();
        return m_nResult;
    }
    std::string m_strTaken;

private:
    uint32_t m_dwStopAt;
    int m_nResult;
    bool m_bRaise;
};
}  // namespace

// A list checked and decoded in one pass ends as its check alone ends (the
// result, what it found, whether a second file reads the same), whatever
// the decode does: it takes the payload's bytes as they are, in order, for
// as long as it reads; it may stop early, fail or run out of memory.
TEST(CheckAndDecodeTest, OnePassEndsAsTheCheckAlone) {
    halvextest::CTempDir dir("checkdecode");
    std::string strPayload(5 * (CListWindow::WINDOW_BYTES / 2) + 123, '\0');
    for (size_t i = 0; i < strPayload.size(); ++i) strPayload[i] = char(i * 7 + i / 251);
    const std::string strList = WithTrailer(strPayload);
    std::string strBadTrailer = strList;
    strBadTrailer.back() ^= 1;
    std::string strOther = strList;
    strOther[CListWindow::WINDOW_BYTES + 77] ^= 1;
    const uint32_t dwAll = uint32_t(strPayload.size());
    const struct {
        const char* pszCase;
        std::string strFile, strSame;  // strSame empty: no second file
        uint32_t dwStopAt;
        int nResult;
        bool bRaise;
    } aCases[] = {
        {"whole, decoded whole", strList, "", dwAll, 0, false},
        {"whole, the decode stops early", strList, "", dwAll / 3, 0, false},
        {"whole, the decode fails", strList, "", 1000, -1, false},
        {"whole, the decode runs out of memory", strList, "", 1000, 0, true},
        {"trailer damaged", strBadTrailer, "", dwAll, 0, false},
        {"short by a window and more", strList.substr(0, strList.size() - CListWindow::WINDOW_BYTES - 9), "", dwAll,
         0, false},
        {"the same as a second file", strList, strList, dwAll, 0, false},
        {"a second file differs in the second window", strList, strOther, dwAll, 0, false},
        {"a second file is shorter", strList, strList.substr(0, 1000), dwAll, 0, false},
    };
    for (const auto& c : aCases) {
        const std::string strPath = dir.Path("list.dat"), strSamePath = dir.Path("same.dat");
        ASSERT_TRUE(WriteBinaryFile(strPath, c.strFile));
        ASSERT_TRUE(WriteBinaryFile(strSamePath, c.strSame));
        // The check alone, as the copy step makes it.
        CFile file, same;
        ASSERT_TRUE(file.Open(strPath.c_str(), CFile::modeRead));
        ASSERT_TRUE(same.Open(strSamePath.c_str(), CFile::modeRead));
        CFile* const pSame = c.strSame.empty() ? nullptr : &same;
        CCRCChkFile::SFound alone;
        bool bSameAlone = false;
        const uint32_t dwAlone = CCRCChkFile::CheckPayload(file, dwAll, &alone, pSame, &bSameAlone);
        // The same check with a decode on the way.
        file.Seek(0, CFile::begin);
        same.Seek(0, CFile::begin);
        CTakingDecode decode(c.dwStopAt, c.nResult, c.bRaise);
        CCRCChkFile::SFound found;
        bool bSame = false;
        int nDecoded = 0;
        const uint32_t dwChecked = CheckAndDecode(file, dwAll, &found, pSame, &bSame, &decode, nDecoded);
        EXPECT_EQ(dwAlone, dwChecked) << c.pszCase;
        EXPECT_EQ(bSameAlone, bSame) << c.pszCase;
        EXPECT_EQ(alone.dwGot, found.dwGot) << c.pszCase;
        EXPECT_EQ(alone.dwCrc, found.dwCrc) << c.pszCase;
        EXPECT_EQ(alone.dwTrailer, found.dwTrailer) << c.pszCase;
        EXPECT_EQ(alone.dwError, found.dwError) << c.pszCase;
        EXPECT_EQ(c.bRaise ? CCheckedList::DECODE_RAISED : c.nResult, nDecoded) << c.pszCase;
        // What the decode took is the payload's start, as far as it read.
        const size_t nHad = std::min<size_t>(c.strFile.size(), strPayload.size());
        if (dwChecked != 0) {
            EXPECT_EQ(std::min<size_t>(c.dwStopAt, dwAll), decode.m_strTaken.size()) << c.pszCase;
        }
        EXPECT_LE(decode.m_strTaken.size(), nHad) << c.pszCase;
        EXPECT_TRUE(strPayload.compare(0, decode.m_strTaken.size(), decode.m_strTaken) == 0) << c.pszCase;
    }
}
