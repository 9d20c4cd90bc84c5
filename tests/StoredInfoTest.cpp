/*
 * Tests CStoredInfo, which keeps an SPackageInfo in one block taken from a polymorphic allocator,
 * either whole or only its answer fields (PkgId, PkgType, PkgName, PkgPath, VDiskPath).
 * CCountingStore counts the bytes and blocks it has handed out and can be told to refuse, so the
 * tests can check that each Store gives back the block before it, that a refused Store leaves the
 * old record in place, and that every block is returned. FullRecord gives a record whose fields
 * all differ from a default one. DifferingRecords names the fields that differ, so a failure
 * points at a field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "FieldTableTestSupport.h"
#include "catalogue/StoredInfo.h"

namespace {
// A store that counts what is taken from it and can be told to refuse.
class CCountingStore : public std::pmr::memory_resource {
public:
    // Bytes handed out and not yet returned; zero once everything is given back.
    size_t nHeld = 0;
    // Blocks handed out and not yet returned.
    size_t nBlocks = 0;
    // When set, do_allocate throws before counting anything, so a refusal leaves both counts as
    // they were.
    bool bRefuse = false;

private:
    void* do_allocate(size_t nBytes, size_t nAlign) override {
        if (bRefuse) throw std::bad_alloc();
        nHeld += nBytes;
        ++nBlocks;
        return std::pmr::new_delete_resource()->allocate(nBytes, nAlign);
    }
    void do_deallocate(void* p, size_t nBytes, size_t nAlign) override {
        nHeld -= nBytes;
        --nBlocks;
        std::pmr::new_delete_resource()->deallocate(p, nBytes, nAlign);
    }
    // Equal only to itself, so memory taken from one store is never given back through another.
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// Starts from the field-table helper's names for the CPackageInfo part, then walks the
// member-pointer lists of added numbers and texts; an empty vector means the records match.
std::vector<std::string> DifferingRecords(const SPackageInfo& a, const SPackageInfo& b) {
    std::vector<std::string> vecNames = fieldtest::DifferingFields<CPackageInfo>(a, b);
    for (const auto pNumber : SPackageInfo::ADDED_NUMBERS)
        if (a.*pNumber != b.*pNumber) vecNames.push_back("an added number");
    for (const auto pText : SPackageInfo::ADDED_TEXTS)
        if (a.*pText != b.*pText) vecNames.push_back("an added text: " + a.*pText);
    return vecNames;
}

// Every field set, the added ones too, each texts' whole run used.
SPackageInfo FullRecord() {
    SPackageInfo info;
    // Assigning through the base reference sets only the CPackageInfo part; the added fields are
    // filled below.
    static_cast<CPackageInfo&>(info) = fieldtest::DistinctRecord<CPackageInfo>();
    uint32_t dwNumber = 0xC0000001u;
    // Numbers rise by one per member, so the third added number is 0xC0000003.
    for (const auto pNumber : SPackageInfo::ADDED_NUMBERS) info.*pNumber = dwNumber++;
    char c = 'k';
    // Each text is five copies of a letter from 'k' on, then a zero byte, then 'z', e.g.
    // "kkkkk\0z" of 7 bytes, so storage must keep bytes past an inner zero.
    for (const auto pText : SPackageInfo::ADDED_TEXTS) info.*pText = std::string(5, c++) + std::string(1, '\0') + "z";
    return info;
}

const std::string LONG(3000, 'L');

// Each record is kept and read back as assigning it onto a catalogue record
// would leave it, read into a record that held another one, by the
// catalogue's allocator.
TEST(StoredInfoTest, ReadsBackWhatAssignmentWouldKeep) {
    const struct {
        const char* pszCase;
        std::function<void(SPackageInfo&)> fnSet;
    } aCases[] = {
        {"a default record", [](SPackageInfo&) {}},
        {"every field set", [](SPackageInfo& i) { i = FullRecord(); }},
        {"texts filling their fields, no zero byte",
         [](SPackageInfo& i) {
             memset(i.PkgName, 'N', sizeof(i.PkgName));
             memset(i.PkgIDCClass, 'C', sizeof(i.PkgIDCClass));
             memset(i.MainExe, 'M', sizeof(i.MainExe));
             memset(i.RunExe, 'R', sizeof(i.RunExe));
         }},
        {"bytes after a text's zero",
         [](SPackageInfo& i) {
             memcpy(i.PkgName, "ab\0cd", 5);
             memcpy(i.RunExe, "\0xyz", 4);
         }},
        {"byte fields empty, with zero bytes inside and at the end, long",
         [](SPackageInfo& i) {
             i.PkgPath.Assign("", 0);
             i.VDiskPath.Assign("a\0b\0\0", 5);
             i.LargeUrl.Assign(LONG.data(), uint32_t(LONG.size()));
             i.SmallUrl.Assign("\0\0\0", 3);
         }},
        {"added texts empty and long",
         [](SPackageInfo& i) {
             i.ExtText10 = LONG;
             i.MenuMainExe = std::string("\0", 1);
             i.ExtText14 = "x";
         }},
        {"numbers at their limits",
         [](SPackageInfo& i) {
             i.PkgId = UINT32_MAX;
             i.PkgType = -128;
             i.ExtValue7 = 0;
             i.ExtValue16 = UINT32_MAX;
         }},
    };
    CCountingStore store;
    const CStoredInfo::allocator_type alloc(&store);
    for (const EKept kept : {EKept::Whole, EKept::AnswerFields}) {
        for (const auto& c : aCases) {
            SPackageInfo info;
            c.fnSet(info);
            SPackageInfo expected;
            expected = info;
            // In AnswerFields mode only the five answer fields survive, and everything else reads
            // back as a default record's.
            if (kept == EKept::AnswerFields) {  // a default record with the answer fields set
                SPackageInfo answer;
                answer.PkgId = expected.PkgId;
                answer.PkgType = expected.PkgType;
                memcpy(answer.PkgName, expected.PkgName, sizeof(answer.PkgName));
                answer.PkgPath = expected.PkgPath;
                answer.VDiskPath = expected.VDiskPath;
                expected = answer;
            }
            // Names the mode in the failure message, since each case runs once for each mode.
            const std::string strCase = std::string(c.pszCase) + (kept == EKept::Whole ? "" : ", answer fields");

            CStoredInfo stored(std::allocator_arg, alloc, info, kept);
            EXPECT_EQ(kept, stored.GetKept()) << strCase;
            // Prefilled with distinct values so that any field Load leaves unwritten shows up as a
            // difference.
            SPackageInfo read = FullRecord();  // all of it overwritten
            stored.Load(read);
            EXPECT_EQ(std::vector<std::string>(), DifferingRecords(expected, read)) << strCase;
            EXPECT_EQ(info.PkgId, stored.GetId()) << strCase;
            EXPECT_EQ(info.PkgType, stored.GetType()) << strCase;
            EXPECT_EQ(std::string(expected.PkgName), stored.GetName()) << strCase;

            // Kept again over a record of other lengths, and over one of the same: the same.
            stored.Store(FullRecord());
            stored.Store(info);
            stored.Load(read);
            EXPECT_EQ(std::vector<std::string>(), DifferingRecords(expected, read)) << strCase;
            stored.Store(info);
            stored.Load(read);
            EXPECT_EQ(std::vector<std::string>(), DifferingRecords(expected, read)) << strCase;
            // At most one block is ever outstanding, so each Store must free the block before it,
            // and the previous iteration's record must have freed its own.
            EXPECT_LE(store.nBlocks, 1u) << strCase << ": one block a record, the one before given back";
        }
    }
    // Each iteration's stored record has been destroyed by now, so any bytes still held were never
    // returned.
    EXPECT_EQ(0u, store.nHeld) << "every block given back with its record";
}

// A record kept for its answer fields takes a fraction of a whole one.
TEST(StoredInfoTest, AnswerFieldsTakeLessThanTheWholeRecord) {
    CCountingStore whole, answer;
    const SPackageInfo info = FullRecord();
    const CStoredInfo a(std::allocator_arg, CStoredInfo::allocator_type(&whole), info);
    const CStoredInfo b(std::allocator_arg, CStoredInfo::allocator_type(&answer), info, EKept::AnswerFields);
    // The answer-only block must be under a third of the whole one's size.
    EXPECT_LT(answer.nHeld * 3, whole.nHeld) << answer.nHeld << " against " << whole.nHeld;
    // The object itself holds only the allocator and block address, not the record's fields.
    EXPECT_LE(sizeof(CStoredInfo), 3 * sizeof(void*)) << "a node holds the block's address, not the record";
}

// A record kept again keeps what it kept when its store refuses the block.
TEST(StoredInfoTest, KeepsTheRecordBeforeWhenItsStoreRefuses) {
    CCountingStore store;
    const SPackageInfo before = FullRecord();
    CStoredInfo stored(std::allocator_arg, CStoredInfo::allocator_type(&store), before);
    // The bytes held by the first record, to compare against after the refused Store.
    const size_t nHeld = store.nHeld;
    SPackageInfo other;
    other.PkgId = 5;
    // The long text gives other a different size, so Store has to ask the store for a new block.
    other.ExtText11 = LONG;
    store.bRefuse = true;
    EXPECT_THROW(stored.Store(other), std::bad_alloc);
    store.bRefuse = false;
    // The refused Store neither freed the old block nor kept a partial new one.
    EXPECT_EQ(nHeld, store.nHeld);
    SPackageInfo read;
    stored.Load(read);
    SPackageInfo expected;
    expected = before;
    EXPECT_EQ(std::vector<std::string>(), DifferingRecords(expected, read));
}

// The answer a kept record gives, for the field rules of GetPkgFullPath.
TEST(StoredInfoTest, AnswersFromTheFieldTheRulesName) {
    const struct {
        const char* pszCase;
        int8_t nType;
        std::string_view vdisk, path;  // the fields' bytes
        bool bAnswer;
        std::string_view answer;
    } aCases[] = {
        {"VDiskPath of two bytes or more", 0, {"v\0", 2}, {"p\0", 2}, true, "v"},
        {"VDiskPath of one byte: PkgPath", 0, {"\0", 1}, {"p\0", 2}, true, "p"},
        {"VDiskPath empty: PkgPath", 3, {"", 0}, {"p\0", 2}, true, "p"},
        {"VDiskPath of zero bytes only: its empty text", 0, {"\0\0", 2}, {"p\0", 2}, true, ""},
        {"trailing zero bytes left out, inner ones kept", 0, {"a\0b\0\0", 5}, {"", 0}, true, {"a\0b", 3}},
        {"PkgPath empty", 0, {"", 0}, {"", 0}, true, ""},
        {"PkgType -1: none", -1, {"v\0", 2}, {"p\0", 2}, false, ""},
        {"PkgType -2 answers", -2, {"", 0}, {"p\0", 2}, true, "p"},
    };
    for (const auto& c : aCases) {
        SPackageInfo info;
        info.PkgType = c.nType;
        info.VDiskPath.Assign(c.vdisk.data(), uint32_t(c.vdisk.size()));
        info.PkgPath.Assign(c.path.data(), uint32_t(c.path.size()));
        // Fields outside the answer set get values, to show they do not leak into it.
        info.LargeUrl.AssignText("large", 5);  // the pieces around them stay out of it
        info.MenuMainExe = "menu";
        for (const EKept kept : {EKept::Whole, EKept::AnswerFields}) {
            // Default allocator here, since only the answer is checked.
            const CStoredInfo stored(std::allocator_arg, CStoredInfo::allocator_type(), info, kept);
            std::string_view answer = "untouched";
            EXPECT_EQ(c.bAnswer, stored.GetAnswer(answer)) << c.pszCase << int(kept);
            if (c.bAnswer) {
                EXPECT_EQ(c.answer, answer) << c.pszCase << int(kept);
            }
        }
    }
}
}  // namespace
