// The load's observer: what the merge reports must be what it did.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CatalogueTestSupport.h"
#include "catalogue/CatalogueTrace.h"
#include "module/HalvexCode.h"
#include "platform/OsFault.h"
#include "platform/OsFile.h"

using namespace cattest;

namespace {
// Short names turn each report into a readable event string; any list other than Menu and
// Extension prints as store.
const char* ListName(EPkgList list) {
    return list == EPkgList::Menu ? "menu" : list == EPkgList::Extension ? "ext" : "store";
}
const char* LoadName(ETraceLoad load) {
    // An enumerator not listed here falls through and shows as "?" in the events.
    switch (load) {
        case ETraceLoad::Loaded: return "loaded";
        case ETraceLoad::NotOpened: return "not-opened";
        case ETraceLoad::ReadFailed: return "read-failed";
        case ETraceLoad::DecodeFailed: return "decode-failed";
        case ETraceLoad::Failed: return "failed";
        case ETraceLoad::Exception: return "exception";
    }
    return "?";
}
const char* BaseName(ETraceBase base) {
    // Anything other than Catalogue or Store prints as default.
    return base == ETraceBase::Catalogue ? "catalogue" : base == ETraceBase::Store ? "store" : "default";
}
const char* StoreName(ETraceStore store) {
    switch (store) {
        case ETraceStore::NotAsked: return "not-asked";
        case ETraceStore::NotListed: return "not-listed";
        case ETraceStore::Taken: return "taken";
        case ETraceStore::TypeDiffers: return "type-differs";
        case ETraceStore::NameDiffers: return "name-differs";
    }
    return "?";
}
const char* KeyName(ETraceKey key) {
    // Anything other than Applied or NoEquals prints as unknown-key.
    return key == ETraceKey::Applied ? "applied" : key == ETraceKey::NoEquals ? "no-equals" : "unknown-key";
}

// Every report as one line, in the order it came.
class CRecordingTrace : public ICatalogueTrace {
public:
    // Events in arrival order; tests clear it between loads because the fixture keeps one
    // recorder.
    std::vector<std::string> m_vecEvents;

    void OnListLoad(EPkgList list, ETraceLoad result) override {
        m_vecEvents.push_back(std::string("list ") + ListName(list) + " " + LoadName(result));
    }
    void OnBaseRecord(uint32_t dwIndex, const CPackageExInfo& exInfo, ETraceBase base, ETraceStore store,
                      const SPackageInfo* pStore) override {
        std::string str = "base #" + std::to_string(dwIndex) + " id " + std::to_string(exInfo.PkgId) + " " +
                          BaseName(base) + " " + StoreName(store);
        // The store record is added only when the merge passes one, as the expected events show
        // for taken, type-differs and name-differs but not for not-listed.
        if (pStore) str += " store-record " + std::string(pStore->PkgName) + "/" + std::to_string(pStore->PkgType);
        m_vecEvents.push_back(str);
    }
    void OnExtKey(uint32_t dwPkgId, const SKeyToken& token, int32_t nKey, ETraceKey result,
                  const char* pszField) override {
        // The key is taken by its length and keeps its leading spaces, as "[  +10]" shows.
        std::string str = "key id " + std::to_string(dwPkgId) + " [" + std::string(token.pKey, token.nKeyLen) + "]";
        // A null value means the token had no '=', printed with no brackets as for "junk"; an
        // empty but present value prints "=[]", as for "2=".
        if (token.pValue) str += "=[" + std::string(token.pValue, token.nValueLen) + "]";
        // nKey is the number read from the key, 0 when it has none, as for "abc" and "junk"; the
        // field name follows only when the key set a field.
        str += " " + std::to_string(nKey) + " " + KeyName(result) + (pszField ? std::string(" ") + pszField : "");
        m_vecEvents.push_back(str);
    }
    void OnPruned(uint32_t dwPkgId) override { m_vecEvents.push_back("pruned " + std::to_string(dwPkgId)); }
};

class CatalogueTraceTest : public CListDirTest {
protected:
    int Load(CPackageList& list) {
        // The recorder is attached only for this load and detached afterwards, so the list holds
        // no pointer to it once Load returns.
        list.SetTrace(&m_trace);
        const int nResult = LoadQuietly(list);
        list.SetTrace(nullptr);
        return nResult;
    }

    CRecordingTrace m_trace;
};
}  // namespace

TEST_F(CatalogueTraceTest, ReportsEachRecordsBaseEachKeyAndEachDroppedId) {
    // Menu holds ids 1 and 2; the store holds 6, 8 and 9, with 8 and 9 of type 1. The extension
    // list has six records, with id 1 twice, and their order gives base indices #0 to #5.
    WriteMenuList(m_strMenu, {MakePackage(1, "one", "C:\\1"), MakePackage(2, "two", "C:\\2")});
    WriteMenuList(m_strStore, {MakePackage(6, "Six", "E:\\6"), MakePackage(8, "eight", "E:\\8", "", 1),
                               MakePackage(9, "nine", "E:\\9", "", 1)});
    WriteExList(m_strEx, {MakePackageEx(1, "one", "2=V:\\1;junk;17=x;abc=2;  +10=t=u;;"),
                          MakePackageEx(9, "nine", "", 1), MakePackageEx(8, "eight", "", 2),
                          MakePackageEx(6, "six"), MakePackageEx(5, "five", "2="), MakePackageEx(1, "one", "7=0")});
    CInspectableList list;
    EXPECT_EQ(1, Load(list));

    // Id 1 is in the menu, so its base is the catalogue and the store is never asked. 9 matches
    // its store record and is taken. 8's extension record carries 2 where the store has type 1,
    // and "six" differs from "Six" in case, so both fall back to default. 5 is in no list.
    // Parameters split on ';', with empty parts producing nothing, and each key splits at its
    // first '=', so key 10 gets "t=u". Menu id 2, absent from the extension list, is pruned last.
    const std::vector<std::string> vecExpected = {
        "list menu loaded",
        "list ext loaded",
        "list store loaded",
        "base #0 id 1 catalogue not-asked",
        "key id 1 [2]=[V:\\1] 2 applied VDiskPath",
        "key id 1 [junk] 0 no-equals",
        "key id 1 [17]=[x] 17 unknown-key",
        "key id 1 [abc]=[2] 0 unknown-key",
        "key id 1 [  +10]=[t=u] 10 applied ExtText10",
        "base #1 id 9 store taken store-record nine/1",
        "base #2 id 8 default type-differs store-record eight/1",
        "base #3 id 6 default name-differs store-record Six/0",
        "base #4 id 5 default not-listed",
        "key id 5 [2]=[] 2 applied VDiskPath",
        "base #5 id 1 catalogue not-asked",
        "key id 1 [7]=[0] 7 applied ExtValue7",
        "pruned 2",
    };
    EXPECT_EQ(vecExpected, m_trace.m_vecEvents);
    // The observer only watched: the catalogue is what the merge makes without one.
    EXPECT_EQ((std::vector<uint32_t>{1, 5, 6, 8, 9}), list.Ids());
    bool bFound = false;
    const SPackageInfo one = Find(list, 1, bFound);
    // The second record for id 1 sets ExtValue7 while ExtText10 from the first record stays.
    EXPECT_EQ("t=u", one.ExtText10);
    EXPECT_EQ(0u, one.ExtValue7);
}

TEST_F(CatalogueTraceTest, ReportsHowEachListLoadEnded) {
    // A one-record extension list with its trailer: the good image the cases damage.
    const std::string strGoodEx = WithTrailer(EncodePackageExList({MakePackageEx(1, "one")}));
    std::string strBadCrc = strGoodEx;
    // One flipped bit keeps the length but breaks the trailer check, so the list fails at reading,
    // before any decoding.
    strBadCrc[6] ^= 0x10;
    // A missing or unreadable extension list ends the load with 0 and no store line. A zero-byte
    // one decodes as failed, yet the load returns 1 and still reports no store line. A missing
    // menu list is reported as failed but the load goes on.
    const struct {
        const char* pszCase;
        bool bMenu;
        const char* pszEx;  // null: no file
        std::string strEx;
        std::vector<std::string> vecEvents;
        int nResult;
    } aCases[] = {
        {"all good", true, "", strGoodEx, {"list menu loaded", "list ext loaded", "list store failed"}, 1},
        {"no extension list", true, nullptr, "", {"list menu loaded", "list ext not-opened"}, 0},
        {"extension list fails its CRC", true, "", strBadCrc, {"list menu loaded", "list ext read-failed"}, 0},
        {"extension list of 0 bytes", true, "", "", {"list menu loaded", "list ext decode-failed"}, 1},
        {"no menu list", false, "", strGoodEx, {"list menu failed", "list ext loaded", "list store failed"}, 1},
    };
    for (const auto& c : aCases) {
        // Each case gets a fresh directory with the fixture's paths pointed into it, so no file
        // from an earlier case remains.
        CTempDir dir;
        m_strMenu = dir.Path("PkgMenuList.dat");
        m_strEx = dir.Path("PkgMenuListEx.dat");
        m_strStore = dir.Path("PkgStoreList.dat");  // never written: the store list always fails here
        if (c.bMenu) WriteMenuList(m_strMenu, {MakePackage(1, "one", "C:\\1")});
        if (c.pszEx) {
            ASSERT_TRUE(WriteBinaryFile(m_strEx, c.strEx));
        }
        // All cases share the recorder, so its events are cleared before each load.
        m_trace.m_vecEvents.clear();
        CPackageList list;
        EXPECT_EQ(c.nResult, Load(list)) << c.pszCase;
        std::vector<std::string> vecLists;
        // Only list events are compared; base and key events vary with the files.
        for (const std::string& str : m_trace.m_vecEvents)
            if (str.rfind("list ", 0) == 0) vecLists.push_back(str);
        EXPECT_EQ(c.vecEvents, vecLists) << c.pszCase;
    }
}

// The names the observer gives must be the fields ApplyExtParams sets.
TEST(ExtKeyFieldTest, NamesTheFieldEachKeySets) {
    using FnField = std::function<std::string(const SPackageInfo&)>;
    auto text = [](const CByteField& f) { return FieldText(f); };
    // Entries are in key order, key n setting entry n - 1, and the lookup after the change check
    // relies on that order.
    const std::vector<std::pair<std::string, FnField>> vecFields = {
        {"PkgLocalClass", [](const SPackageInfo& i) { return std::to_string(i.PkgLocalClass); }},
        {"VDiskPath", [&](const SPackageInfo& i) { return text(i.VDiskPath); }},
        {"LargeUrl", [&](const SPackageInfo& i) { return text(i.LargeUrl); }},
        {"SmallUrl", [&](const SPackageInfo& i) { return text(i.SmallUrl); }},
        {"PkgExtra1", [](const SPackageInfo& i) { return std::to_string(i.PkgExtra1); }},
        {"PkgExtra3", [](const SPackageInfo& i) { return std::to_string(i.PkgExtra3); }},
        {"ExtValue7", [](const SPackageInfo& i) { return std::to_string(i.ExtValue7); }},
        {"ExtValue8", [](const SPackageInfo& i) { return std::to_string(i.ExtValue8); }},
        {"ExtValue9", [](const SPackageInfo& i) { return std::to_string(i.ExtValue9); }},
        {"ExtText10", [](const SPackageInfo& i) { return std::string(i.ExtText10); }},
        {"ExtText11", [](const SPackageInfo& i) { return std::string(i.ExtText11); }},
        {"PkgExtra5", [](const SPackageInfo& i) { return std::to_string(i.PkgExtra5); }},
        {"ExtText13", [](const SPackageInfo& i) { return std::string(i.ExtText13); }},
        {"ExtText14", [](const SPackageInfo& i) { return std::string(i.ExtText14); }},
        {"ExtValue15", [](const SPackageInfo& i) { return std::to_string(i.ExtValue15); }},
        {"ExtValue16", [](const SPackageInfo& i) { return std::to_string(i.ExtValue16); }},
        {"PkgExtra2", [](const SPackageInfo& i) { return std::to_string(i.PkgExtra2); }},
        {"PkgExtra4", [](const SPackageInfo& i) { return std::to_string(i.PkgExtra4); }},
    };
    // A default-made record is the baseline: a field counts as set when its rendering differs from
    // the blank one.
    const SPackageInfo blank;
    // Keys 0 to 17 are each tried with the value "0042", whose leading zeros tell a number
    // conversion from a text copy.
    for (int32_t nKey = 0; nKey <= 17; ++nKey) {
        SPackageInfo info;
        CByteField field;
        const std::string strText = std::to_string(nKey) + "=0042";
        field.AssignText(strText.data(), strText.size());
        ApplyExtParams(info, field);
        std::vector<std::string> vecChanged;
        for (const auto& [strName, fn] : vecFields)
            if (fn(info) != fn(blank)) vecChanged.push_back(strName);
        const char* pszField = ExtKeyField(nKey);
        // A key without a field name must leave every field as it is in the blank record.
        if (!pszField) {
            EXPECT_TRUE(vecChanged.empty()) << "key " << nKey;
            continue;
        }
        // Exactly one field changes, and it is the one ExtKeyField names, so the observer and the
        // setter agree.
        ASSERT_EQ(std::vector<std::string>{pszField}, vecChanged) << "key " << nKey;
        const std::string strGot = vecFields[size_t(nKey - 1)].second(info);
        // Numbers converted, byte fields with their zero byte, texts as given.
        const bool bByteField = nKey >= 2 && nKey <= 4;
        // Number keys give "42"; keys 2 to 4 fill byte fields whose bytes end with a zero byte;
        // the other keys keep "0042" as written.
        const std::string strWant = ExtKeyIsNumber(nKey) ? "42" : bByteField ? std::string("0042\0", 5) : "0042";
        EXPECT_EQ(strWant, strGot) << "key " << nKey;
    }
}

namespace {
// The files a load opens and writes, in order, by their names.
std::vector<std::string> s_vecFileSteps;
// Records each open and each write start by the base name after the last backslash (the whole path
// when there is none), and returns 0 so no call is failed.
uint32_t RecordFileStep(EOsCall point, const char* pszPath, uint32_t) {
    if (pszPath && (point == EOsCall::FileOpen || point == EOsCall::WriteBegins)) {
        const std::string strPath(pszPath);
        s_vecFileSteps.push_back((point == EOsCall::FileOpen ? "open " : "write ") +
                                 strPath.substr(strPath.find_last_of('\\') + 1));
    }
    return 0;
}
}  // namespace

// An observed load is a host's load: the same files read and written in the
// same order (the extension list first) and the same catalogue. The observer
// still hears of every menu record the merge drops, each once and in id
// order, although the menu load never stores them.
TEST_F(CatalogueTraceTest, ObservedLoadReadsAsAHostDoesAndHearsOfEveryDroppedRecord) {
    WriteMenuList(m_strMenu, {MakePackage(5, "five", "C:\\5"), MakePackage(2, "two", "C:\\2"),
                              MakePackage(7, "seven", "C:\\7"), MakePackage(2, "two", "C:\\2b"),
                              MakePackage(9, "nine", "C:\\9"), MakePackage(3, "three", "C:\\3")});
    WriteMenuList(m_strStore, {MakePackage(11, "eleven", "E:\\11")});
    WriteExList(m_strEx, {MakePackageEx(9, "nine", "7=9"), MakePackageEx(5, "five"), MakePackageEx(11, "eleven")});

    // Index 0 holds the unobserved load and index 1 the observed one, so the two can be compared
    // step by step.
    std::vector<std::string> vecSteps[2];
    std::vector<uint32_t> vecIds[2];
    std::vector<std::string> vecPaths[2];
    for (int nObserved = 0; nObserved < 2; ++nObserved) {
        Reset();  // every load copies its lists afresh, as a host's first does
        m_trace.m_vecEvents.clear();
        s_vecFileSteps.clear();
        CInspectableList list;
        // Only the second pass attaches the recorder; otherwise both passes run the same steps.
        list.SetTrace(nObserved ? &m_trace : nullptr);
        // The file hook covers only LoadPkgList, so no file step from the setup is recorded.
        OsObservePoints(&RecordFileStep);
        testing::internal::CaptureStdout();
        const int nResult = list.LoadPkgList(m_strMenu.c_str(), m_strEx.c_str(), m_strStore.c_str());
        // Output is captured only to keep the load's log off the console, then discarded.
        testing::internal::GetCapturedStdout();
        OsObservePoints(nullptr);
        list.SetTrace(nullptr);
        EXPECT_EQ(1, nResult);
        vecSteps[nObserved] = s_vecFileSteps;
        vecIds[nObserved] = list.Ids();
        // Paths are gathered in the order of Ids, so the two loads compare entry by entry.
        for (uint32_t id : vecIds[nObserved]) {
            std::string strPath;
            list.FindPath(id, strPath);
            vecPaths[nObserved].push_back(strPath);
        }
    }
    // Checked before front(), which needs a non-empty vector.
    ASSERT_FALSE(vecSteps[0].empty());
    EXPECT_EQ("open PkgMenuListEx.dat", vecSteps[0].front()) << "the extension list is read first";
    EXPECT_EQ(vecSteps[0], vecSteps[1]) << "the observed load read or wrote otherwise";
    // Menu ids 2, 3 and 7 have no extension record and are dropped; 5 and 9 stay, and 11 is listed
    // only in the store.
    EXPECT_EQ((std::vector<uint32_t>{5, 9, 11}), vecIds[1]);
    EXPECT_EQ(vecIds[0], vecIds[1]);
    EXPECT_EQ(vecPaths[0], vecPaths[1]);

    std::vector<std::string> vecPruned;
    for (const std::string& str : m_trace.m_vecEvents)
        if (str.rfind("pruned ", 0) == 0) vecPruned.push_back(str);
    // Id 2 appears twice in the menu list yet is pruned once, and the ids come sorted even though
    // the menu lists 7 before 3.
    EXPECT_EQ((std::vector<std::string>{"pruned 2", "pruned 3", "pruned 7"}), vecPruned);
    EXPECT_EQ("pruned 7", m_trace.m_vecEvents.back()) << "told once the merge is done";
}
