#include <gtest/gtest.h>

#include <filesystem>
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
