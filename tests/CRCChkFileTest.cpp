/*
 * Tests a file class that keeps a four-byte check trailer after its payload. GetLength leaves the
 * trailer out, and Read succeeds only when one call takes the whole payload and the trailer
 * matches it. A non-empty Write adds a fresh trailer and cuts off anything that followed. Each
 * test writes raw bytes into its own temporary directory, opens them through CCRCChkFile, and
 * compares the results or the bytes on disk. Open is also driven through an OS observer hook that
 * counts opens and can refuse the first few as sharing violations, which shows Open retrying once
 * after a failed open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "ListEncoder.h"
#include "ReadOnlyTestSupport.h"
#include "TempDir.h"
#include "datafile/CRCChkFile.h"
#include "platform/OsFault.h"

namespace fs = std::filesystem;

namespace {
// Nine-byte payload whose matching trailer is CHECK_TRAILER; the cases below build valid and
// damaged images from this pair.
const std::string CHECK_PAYLOAD = "123456789";
const std::string CHECK_TRAILER = "\x26\x39\xF4\xCB";  // 0xCBF43926, least significant first

// Each test gets its own temporary directory, and the fixture holds the counters the observer hook
// reads; the counters are static because the hook is a plain function with no object.
class CRCChkFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pTemp = std::make_unique<halvextest::CTempDir>("crcchk");
        m_dir = m_pTemp->Root();
        // Static counters outlive a test, so each test starts from zero opens and no forced
        // failures.
        s_nOpens = 0;
        s_nFailFirst = 0;
    }
    void TearDown() override {
        // The observer is process-wide: clearing it before the directory goes keeps one test's
        // hook from counting or failing opens in the next.
        OsObservePoints(nullptr);
        m_pTemp.reset();
    }

    std::string PathOf(const char* pszName) const { return (m_dir / pszName).string(); }
    // Every call with the default name overwrites list.dat, so the loop cases reuse one path; the
    // returned path is what Open is given.
    std::string Put(const std::string& strBytes, const char* pszName = "list.dat") const {
        const std::string strPath = PathOf(pszName);
        std::ofstream(strPath, std::ios::binary) << strBytes;
        return strPath;
    }
    // Reads the raw bytes on disk, trailer included, without going through the checking class.
    static std::string Slurp(const std::string& strPath) {
        std::ifstream in(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Counts opens, and fails the first s_nFailFirst of them as a locked file would.
    static uint32_t CountingOpens(EOsCall point, const char*, uint32_t) {
        if (point != EOsCall::FileOpen) return 0;
        // Example with s_nFailFirst 1: the first open makes s_nOpens 1, which is not above 1, so
        // it is refused; the retry makes it 2 and passes. Calls other than FileOpen are never
        // failed.
        return ++s_nOpens <= s_nFailFirst ? OS_ERROR_SHARING_VIOLATION : 0;
    }

    static int s_nOpens;
    static int s_nFailFirst;
    std::unique_ptr<halvextest::CTempDir> m_pTemp;
    fs::path m_dir;
};
int CRCChkFileTest::s_nOpens = 0;
int CRCChkFileTest::s_nFailFirst = 0;

const uint32_t READ_FLAGS = CFile::modeRead | CFile::shareExclusive;
}  // namespace

TEST_F(CRCChkFileTest, LengthAndReadOfWholeImages) {
    // Expected GetLength is the file size less the four trailer bytes, or the whole size when the
    // file is under four bytes: 13 bytes give 9, 12 give 8, 14 give 10, 3 give 3. Read returns the
    // count only when the count equals that length and the trailer matches.
    const struct {
        const char* pszCase;
        std::string strImage;
        uint64_t nLength;   // GetLength
        uint32_t dwCount;   // bytes asked of Read
        uint32_t dwResult;  // Read's answer
    } aCases[] = {
        {"check value", CHECK_PAYLOAD + CHECK_TRAILER, 9, 9, 9},
        {"trailer big-endian", CHECK_PAYLOAD + "\xCB\xF4\x39\x26", 9, 9, 0},
        {"empty list payload", std::string(4, '\0') + "\x1C\xDF\x44\x21", 4, 4, 4},
        {"four-byte file", std::string("\x00\x00\x00\x00", 4), 0, 0, 0},
        {"three-byte file, no room for a trailer", "abc", 3, 3, 0},
        {"empty file", "", 0, 0, 0},
        {"trailer cut short", CHECK_PAYLOAD + CHECK_TRAILER.substr(0, 3), 8, 9, 0},
        {"byte after the trailer", CHECK_PAYLOAD + CHECK_TRAILER + "x", 10, 10, 0},
        {"payload longer than the file", CHECK_PAYLOAD + CHECK_TRAILER, 9, 10, 0},
    };
    for (const auto& c : aCases) {
        const std::string strPath = Put(c.strImage);
        CCRCChkFile file;
        ASSERT_NE(0, file.Open(strPath.c_str(), READ_FLAGS)) << c.pszCase;
        EXPECT_EQ(c.nLength, file.GetLength()) << c.pszCase;
        std::string strBuf(c.dwCount, '\0');
        EXPECT_EQ(c.dwResult, file.Read(&strBuf[0], c.dwCount)) << c.pszCase;
        if (c.dwResult) {
            // On success the buffer holds the payload bytes alone, without the trailer.
            EXPECT_EQ(c.strImage.substr(0, c.dwCount), strBuf) << c.pszCase;
        }
        file.Close();
    }
}

TEST_F(CRCChkFileTest, EverySingleBitFlipFailsTheRead) {
    const std::string strGood = CHECK_PAYLOAD + CHECK_TRAILER;
    // The 13 bytes give 104 flips covering payload and trailer alike; each image differs from the
    // good one in one bit, and every one must fail.
    for (size_t nBit = 0; nBit < strGood.size() * 8; ++nBit) {
        std::string strImage = strGood;
        // Bit nBit is bit nBit % 8 of byte nBit / 8: nBit 10 flips mask 0x04 of byte 1.
        strImage[nBit / 8] ^= char(1 << (nBit % 8));
        CCRCChkFile file;
        ASSERT_NE(0, file.Open(Put(strImage).c_str(), READ_FLAGS));
        char szBuf[9];
        EXPECT_EQ(0u, file.Read(szBuf, 9)) << "bit " << nBit;
    }
}

TEST_F(CRCChkFileTest, PayloadReadInPiecesFailsTheCheck) {
    CCRCChkFile file;
    ASSERT_NE(0, file.Open(Put(CHECK_PAYLOAD + CHECK_TRAILER).c_str(), READ_FLAGS));
    char szBuf[9];
    EXPECT_EQ(0u, file.Read(szBuf, 4));  // bytes 4..7 are no trailer of bytes 0..3
}

TEST_F(CRCChkFileTest, WriteOverLongerFileLeavesExactFormat) {
    std::string strOld(100, '\0');
    // Bytes from 0xA0 upward mark the old content, so any of it left behind after the new trailer
    // would show in the comparison.
    for (size_t i = 0; i < strOld.size(); ++i) strOld[i] = char(0xA0 + i);
    const std::string strPath = Put(strOld);
    {
        CCRCChkFile file;
        ASSERT_NE(0, file.Open(strPath.c_str(), CFile::modeReadWrite | CFile::shareExclusive));
        // The open has no modeCreate, so the old 100 bytes are still there; the write must place
        // the trailer after the nine bytes and cut off the 87 old bytes beyond it.
        file.Write(CHECK_PAYLOAD.data(), uint32_t(CHECK_PAYLOAD.size()));
        EXPECT_EQ(9u, file.GetLength());
    }
    // The comparison runs after the object has left its scope, so these are the bytes left on disk
    // once it is gone.
    EXPECT_EQ(CHECK_PAYLOAD + CHECK_TRAILER, Slurp(strPath));

    CCRCChkFile file;
    ASSERT_NE(0, file.Open(strPath.c_str(), READ_FLAGS));
    char szBuf[9];
    EXPECT_EQ(9u, file.Read(szBuf, 9));
}

TEST_F(CRCChkFileTest, WriteMatchesEncoderForLargePayload) {
    // A fixed seed keeps the 100000-byte payload the same on every run.
    std::mt19937 rng(3);
    std::string strPayload(100000, '\0');
    for (char& c : strPayload) c = char(rng());
    const std::string strPath = PathOf("big.dat");
    {
        CCRCChkFile file;
        ASSERT_NE(0, file.Open(strPath.c_str(), CFile::modeCreate | CFile::modeWrite));
        file.Write(strPayload.data(), uint32_t(strPayload.size()));
    }
    // The encoder's WithTrailer is the separate reference that the class's trailer must agree
    // with.
    EXPECT_EQ(WithTrailer(strPayload), Slurp(strPath));
}

TEST_F(CRCChkFileTest, WriteOfNothingLeavesFileUnchanged) {
    const std::string strOld(100, 'x');
    const std::string strPath = Put(strOld);
    {
        CCRCChkFile file;
        ASSERT_NE(0, file.Open(strPath.c_str(), CFile::modeReadWrite | CFile::shareExclusive));
        file.Write("", 0);
        // A 100-byte file reports 96 because its last four bytes are taken as the trailer.
        EXPECT_EQ(96u, file.GetLength());
    }
    // An empty write truncates nothing and adds no trailer, so every old byte survives.
    EXPECT_EQ(strOld, Slurp(strPath));
}

// A list rewritten whole (the client view's --write-sample) while another
// process holds it open: the create-open is refused as held, and the list
// keeps every byte; it is emptied only by an open that got its lock. Once
// the holder is gone the same open empties and rewrites it.
TEST_F(CRCChkFileTest, CreateOpenRefusedByAHolderLeavesTheBytes) {
    const std::string strOld = CHECK_PAYLOAD + CHECK_TRAILER;
    const struct {
        const char* pszCase;
        uint32_t dwHolder;
    } aHolders[] = {
        {"a reader sharing with all", CFile::modeRead | CFile::shareDenyNone},
        {"a reader denying writers", CFile::modeRead | CFile::shareDenyWrite},
        {"an exclusive writer", CFile::modeReadWrite | CFile::shareExclusive},
    };
    for (const auto& h : aHolders) {
        const std::string strPath = Put(strOld);
        CFile holder;
        // The holder modes run from sharing with everyone to fully exclusive; in each one the
        // exclusive create-open below must be refused.
        ASSERT_NE(0, holder.Open(strPath.c_str(), h.dwHolder)) << h.pszCase;
        {
            CCRCChkFile writer;  // as the client view opens a list it rewrites
            CFileException error(CFileException::none, 0);
            // Open reports the cause through the exception object, so the test can tell a sharing
            // violation from other failures.
            EXPECT_EQ(0, writer.Open(strPath.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive, &error))
                << h.pszCase;
            EXPECT_EQ(OS_ERROR_SHARING_VIOLATION, error.m_lOsError) << h.pszCase;
        }
        holder.Close();  // an exclusive holder keeps even a look at the bytes out on Windows
        EXPECT_EQ(strOld, Slurp(strPath)) << h.pszCase << ": the list emptied by a refused open";
        CCRCChkFile writer;
        ASSERT_NE(0, writer.Open(strPath.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive))
            << h.pszCase;
        EXPECT_EQ(0u, writer.GetLength()) << h.pszCase << ": emptied once it is ours";
        writer.Write("new", 3);
        writer.Close();
        // The rewritten file is exactly the new payload and its trailer, with none of the old 13
        // bytes left.
        EXPECT_EQ(WithTrailer("new"), Slurp(strPath)) << h.pszCase;
    }
}

TEST_F(CRCChkFileTest, ReadOnlyFileOpensForWritingOnRetryAndStaysNormal) {
    const std::string strPath = Put(CHECK_PAYLOAD + CHECK_TRAILER);
    // Removing every write bit makes the file read-only for owner, group and others.
    fs::permissions(strPath, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Where read-only does not keep writers out, the retry path cannot be reached, so the test is
    // skipped.
    if (!rotest::ReadOnlyKeepsWritersOut(strPath)) GTEST_SKIP() << "read-only files open for writing here (wine as root)";
    {
        CFile plain;  // the plain class gives up at once on a read-only file
        EXPECT_EQ(0, plain.Open(strPath.c_str(), CFile::modeWrite));
    }
    // The hook is installed only after the plain open and fails nothing, so s_nOpens counts only
    // the checking class's opens, and the refusal comes from the file itself.
    OsObservePoints(&CountingOpens);
    CCRCChkFile file;
    EXPECT_NE(0, file.Open(strPath.c_str(), CFile::modeReadWrite | CFile::shareExclusive));
    EXPECT_EQ(2, s_nOpens);  // refused once, then opened after the attributes were reset
    file.Close();
    // Write permission is set again once the file is closed.
    EXPECT_NE(fs::perms::none, fs::status(strPath).permissions() & fs::perms::owner_write);
}

TEST_F(CRCChkFileTest, OpenRetriesOnceWhateverTheCause) {
    // One valid file serves every case except the missing one.
    const std::string strPath = Put(CHECK_PAYLOAD + CHECK_TRAILER);
    const struct {
        const char* pszCase;
        std::string strPath;
        int nFailFirst;
        bool bOpens;
    } aCases[] = {
        {"opens at once", strPath, 0, true},
        {"locked once", strPath, 1, true},
        {"locked twice", strPath, 2, false},
        {"missing file", PathOf("missing.dat"), 0, false},
    };
    OsObservePoints(&CountingOpens);
    for (const auto& c : aCases) {
        // The counters are reset for each case because the hook stays installed across the whole
        // loop.
        s_nOpens = 0;
        s_nFailFirst = c.nFailFirst;
        CCRCChkFile file;
        EXPECT_EQ(c.bOpens, file.Open(c.strPath.c_str(), READ_FLAGS) != 0) << c.pszCase;
        // Only an open that succeeds on the first try takes one call; every failure gets exactly
        // one retry. Locked twice counts 2 and fails, and the missing file also counts 2 even
        // though the hook failed none.
        EXPECT_EQ(c.nFailFirst == 0 && c.bOpens ? 1 : 2, s_nOpens) << c.pszCase;
    }
    // The attempts on the missing file never created it.
    EXPECT_FALSE(fs::exists(PathOf("missing.dat")));
}
