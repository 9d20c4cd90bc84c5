#include "catalogue/packagelist.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "platform/OsFile.h"

std::string GetHostExeDir() {
    char szPath[HOST_PATH_BUFFER] = "";
    if (!OsGetModuleFileName(szPath, sizeof(szPath))) return std::string();
    return GetPathDir(szPath);
}

namespace {
// "\Data\PkgDeleted.ini" beside the host executable; empty without the
// host's directory, where the path would name a file at the root of the
// current drive: someone else's.
std::string DeletedListPath() {
    const std::string strDir = GetHostExeDir();
    return strDir.empty() ? std::string() : strDir + "\\Data\\PkgDeleted.ini";
}

// Others may write the host's folder: a link planted at the name must not
// hand them the host's right to change what it points to.
void ResetAttributesAt(const std::string& strPath) {
    if (!strPath.empty()) OsSetFileAttributesNormalNoFollow(strPath.c_str());
}
}  // namespace

void ResetDeletedListAttributes() {
    try {
        ResetAttributesAt(DeletedListPath());
    } catch (...) {  // out of memory for the path: the reset is worth no failure
    }
}

CPackageList::CPackageList() : m_strDeletedListPath(DeletedListPath()) { ResetAttributesAt(m_strDeletedListPath); }

CPackageList::CPackageList(const CPackageInfoAllocator& alloc)
    : CPackageMapBase(alloc), m_strDeletedListPath(DeletedListPath()) {
    ResetAttributesAt(m_strDeletedListPath);
}

int CPackageList::FindPath(uint32_t dwPkgId, std::string& strPath) {
    CScopedLock lock(m_csLock);
    const CPackageInfoMap::const_iterator it = m_mapInfo.find(dwPkgId);
    if (it == m_mapInfo.end()) return 0;
    const CByteField* pField = AnswerField(it->second);
    if (!pField) return 0;
    strPath = FieldToText(*pField);
    return 1;
}

void CPackageList::DumpInfo() {
    LOG_PRINT(Info, "CopyPkgInfo dump information.");
    CPackageMapBase::DumpInfo();
}

int32_t TextToInt32(const char* pszText) { return TextToInt32(pszText, pszText + strlen(pszText)); }

int32_t TextToInt32(const char* pszText, const char* pszEnd) {
    const char* p = pszText;
    while (p < pszEnd && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool bNegative = false;
    if (p < pszEnd && (*p == '+' || *p == '-')) bNegative = *p++ == '-';
    int64_t nValue = 0;
    for (; p < pszEnd && *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > int64_t(INT32_MAX) + 1) nValue = int64_t(INT32_MAX) + 1;  // clamped below; stops overflow
    }
    if (bNegative) nValue = -nValue;
    if (nValue > INT32_MAX) return INT32_MAX;
    if (nValue < INT32_MIN) return INT32_MIN;
    return int32_t(nValue);
}

namespace {
struct SExtKeyField {
    const char* pszName;
    bool bNumber;  // else a text
};
const SExtKeyField s_aExtKeyFields[] = {
    {nullptr, false},       {"PkgLocalClass", true}, {"VDiskPath", false},  {"LargeUrl", false},
    {"SmallUrl", false},    {"PkgExtra1", true},     {"PkgExtra3", true},   {"ExtValue7", true},
    {"ExtValue8", true},    {"ExtValue9", true},     {"ExtText10", false},  {"ExtText11", false},
    {"PkgExtra5", true},    {"ExtText13", false},    {"ExtText14", false},  {"ExtValue15", true},
    {"ExtValue16", true},
};
}  // namespace

const char* ExtKeyField(int32_t nKey) { return nKey >= 1 && nKey <= 16 ? s_aExtKeyFields[nKey].pszName : nullptr; }

bool ExtKeyIsNumber(int32_t nKey) { return nKey >= 1 && nKey <= 16 && s_aExtKeyFields[nKey].bNumber; }

namespace {
// The first '=' of a token, stepping over double-byte characters whose trail
// byte lies inside the token; null if none.
const char* FindEquals(const char* p, const char* pEnd) {
    // No lead byte is below 0x80: a key of plain ASCII before the first '='
    // (every key the lists hold) needs no question to the code page.
    const void* pFirst = memchr(p, '=', size_t(pEnd - p));
    if (!pFirst) pFirst = pEnd;
    bool bAscii = true;
    for (const char* q = p; q < static_cast<const char*>(pFirst); ++q) bAscii = bAscii && uint8_t(*q) < 0x80;
    if (bAscii) return pFirst == pEnd ? nullptr : static_cast<const char*>(pFirst);
    for (; p < pEnd; ++p) {
        if (*p == '=') return p;
        if (OsIsDbcsLeadByte(uint8_t(*p)) && p + 1 < pEnd) ++p;
    }
    return nullptr;
}

// The token at pToken, which runs to the first ';' or pTextEnd: its end, and
// its first '=' as FindEquals finds it (null if none). Keys are a digit or
// two, so they are read a byte at a time and only the value is searched for
// its ';': one search per token rather than one for each separator.
const char* SplitToken(const char* pToken, const char* pTextEnd, const char*& pszEquals) {
    const char* p = pToken;
    bool bAscii = true;
    for (; p < pTextEnd && *p != '=' && *p != ';'; ++p) bAscii = bAscii && uint8_t(*p) < 0x80;
    if (p == pTextEnd || *p == ';') {  // no '=' in the token, whole characters or not
        pszEquals = nullptr;
        return p;
    }
    const void* pSemi = memchr(p + 1, ';', size_t(pTextEnd - (p + 1)));
    const char* const pTokenEnd = pSemi ? static_cast<const char*>(pSemi) : pTextEnd;
    // Past a byte at or above 0x80, that '=' may be the trail of a character.
    pszEquals = bAscii ? p : FindEquals(pToken, pTokenEnd);
    return pTokenEnd;
}
}  // namespace

void ApplyExtParams(SPackageInfo& info, const CByteField& extParams, ICatalogueTrace* pTrace) {
    // The tokens are read where they lie, with no string built per token:
    // every extension record of the list comes through here.
    const char* pText = "";
    size_t nText = 0;
    if (extParams.GetLength()) {
        pText = reinterpret_cast<const char*>(extParams.GetData());
        nText = strnlen(pText, extParams.GetLength());
    }
    const char* const pTextEnd = pText + nText;
    for (const char* pToken = pText; pToken < pTextEnd;) {
        const char* pszEquals = nullptr;
        const char* const pTokenEnd = SplitToken(pToken, pTextEnd, pszEquals);
        const char* const pNext = pTokenEnd + 1;
        if (pTokenEnd == pToken) {  // empty tokens are no tokens
            pToken = pNext;
            continue;
        }
        if (!pszEquals) {
            if (pTrace)
                pTrace->OnExtKey(info.PkgId, {pToken, size_t(pTokenEnd - pToken), nullptr, 0}, 0, ETraceKey::NoEquals,
                                 nullptr);
            pToken = pNext;
            continue;
        }
        const char* pszValue = pszEquals + 1;
        const size_t nValueLen = size_t(pTokenEnd - pszValue);
        // Keys are one or two digits: read so without the general conversion.
        const size_t nKeyLen = size_t(pszEquals - pToken);
        const auto IsDigit = [](char c) { return c >= '0' && c <= '9'; };
        const int32_t nKey = nKeyLen == 1 && IsDigit(pToken[0])   ? pToken[0] - '0'
                             : nKeyLen == 2 && IsDigit(pToken[0]) && IsDigit(pToken[1])
                                 ? (pToken[0] - '0') * 10 + (pToken[1] - '0')
                                 : TextToInt32(pToken, pszEquals);
        // Converted for the keys that hold a number only; a text key's value
        // is taken as it stands.
        const uint32_t dwNumber = ExtKeyIsNumber(nKey) ? uint32_t(TextToInt32(pszValue, pTokenEnd)) : 0;
        switch (nKey) {
            case 1: info.PkgLocalClass = dwNumber; break;
            case 2: info.VDiskPath.AssignText(pszValue, nValueLen); break;
            case 3: info.LargeUrl.AssignText(pszValue, nValueLen); break;
            case 4: info.SmallUrl.AssignText(pszValue, nValueLen); break;
            case 5: info.PkgExtra1 = dwNumber; break;
            case 6: info.PkgExtra3 = dwNumber; break;
            case 7: info.ExtValue7 = dwNumber; break;
            case 8: info.ExtValue8 = dwNumber; break;
            case 9: info.ExtValue9 = dwNumber; break;
            case 10: info.ExtText10.assign(pszValue, nValueLen); break;
            case 11: info.ExtText11.assign(pszValue, nValueLen); break;
            case 12: info.PkgExtra5 = dwNumber; break;
            case 13: info.ExtText13.assign(pszValue, nValueLen); break;
            case 14: info.ExtText14.assign(pszValue, nValueLen); break;
            case 15: info.ExtValue15 = dwNumber; break;
            case 16: info.ExtValue16 = dwNumber; break;
            default: break;  // keys outside 1 to 16, and keys without digits, change nothing
        }
        if (pTrace) {
            const char* pszField = ExtKeyField(nKey);
            pTrace->OnExtKey(info.PkgId, {pToken, size_t(pszEquals - pToken), pszValue, nValueLen}, nKey,
                             pszField ? ETraceKey::Applied : ETraceKey::UnknownKey, pszField);
        }
        pToken = pNext;
    }
}

namespace {
// Lists usually come in ascending id order: the entry after the last one
// found (itGuess) is tried before a search from the root. The first entry
// not below the id: the id's own, or the one a new entry goes before.
CPackageInfoMap::iterator LowerBoundFrom(CPackageInfoMap& map, CPackageInfoMap::iterator itGuess, uint32_t dwId) {
    if (itGuess != map.end() && itGuess->first == dwId) return itGuess;
    return map.lower_bound(dwId);
}

bool IsEntryOf(const CPackageInfoMap& map, CPackageInfoMap::const_iterator it, uint32_t dwId) {
    return it != map.end() && it->first == dwId;
}
}  // namespace

void CPackageList::MergeMenuEx(const CListImage& exImage, const CIdSet& setIds, const char* pszStorePath,
                               CListImage& image, const std::vector<uint32_t>& vecSkipped) {
    // Only the store records the extension list names are built: the merge
    // asks for no others. In the catalogue's arena, so that a store record
    // the merge takes can change maps as a node; the rest are kept there for
    // the catalogue's next nodes. LoadPkgList holds the catalogue's lock
    // until storeList is gone, as sharing the arena needs.
    CPackageList storeList(m_mapInfo.get_allocator());
    const int nStoreLoaded = storeList.LoadVLFFromFile(pszStorePath, &setIds, &image);
    if (m_pTrace) m_pTrace->OnListLoad(EPkgList::Store, nStoreLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);

    // Each record is built where it lies in the catalogue, never copied out
    // (FindInfo) and back (AddInfo).
    CScopedLock lock(m_csLock);
    CScopedLock lockStore(storeList.m_csLock);
    // The entries the next id most likely has, in the catalogue and in the store list.
    auto itNext = m_mapInfo.begin();
    auto itStoreNext = storeList.m_mapInfo.begin();
    // The extension records are decoded one at a time where they lie, into
    // one record, so no array of them all is built to be read once. Every
    // field of the record is decoded anew each time, and the text fields'
    // last bytes, which no decode writes, stay zero.
    CByteReader reader(exImage.GetData(), exImage.GetSize());
    uint32_t dwCount = 0;
    reader.ReadU32(dwCount);
    CPackageExInfo exInfo;
    for (uint32_t i = 0; i < dwCount && ::Decode(reader, exInfo) == 0; ++i) {
        auto it = LowerBoundFrom(m_mapInfo, itNext, exInfo.PkgId);
        if (!IsEntryOf(m_mapInfo, it, exInfo.PkgId)) {
            const auto itStore = LowerBoundFrom(storeList.m_mapInfo, itStoreNext, exInfo.PkgId);
            const bool bListed = IsEntryOf(storeList.m_mapInfo, itStore, exInfo.PkgId);
            if (bListed) itStoreNext = std::next(itStore);
            const ETraceStore store = !bListed                                     ? ETraceStore::NotListed
                                      : itStore->second.PkgType != exInfo.PkgType ? ETraceStore::TypeDiffers
                                      : strncmp(itStore->second.PkgName, exInfo.PkgName, sizeof(exInfo.PkgName)) != 0
                                          ? ETraceStore::NameDiffers
                                          : ETraceStore::Taken;
            if (m_pTrace)
                m_pTrace->OnBaseRecord(i, exInfo, store == ETraceStore::Taken ? ETraceBase::Store : ETraceBase::Default,
                                       store, bListed ? &itStore->second : nullptr);
            // Taken once: the id is the catalogue's from now on, so the store
            // list is never asked for it again. Its node changes maps whole,
            // with no allocation and no copy: assigning the record onto a
            // default one would only tidy the text fields, and ApplyExInfo
            // below rewrites every one of them. The search left `it` where
            // the id belongs: the insertion needs no second search.
            if (store == ETraceStore::Taken) {
                it = m_mapInfo.insert(it, storeList.m_mapInfo.extract(itStore));
            } else {
                it = m_mapInfo.try_emplace(it, exInfo.PkgId);
                it->second.PkgId = exInfo.PkgId;
            }
        } else if (m_pTrace) {
            m_pTrace->OnBaseRecord(i, exInfo, ETraceBase::Catalogue, ETraceStore::NotAsked, nullptr);
        }
        itNext = std::next(it);
        ApplyExInfo(it->second, exInfo);
        ApplyExtParams(it->second, exInfo.ExtParams, m_pTrace);
    }

    // Prune what the extension list does not name. A set of its ids keeps this
    // linear in the catalogue's size, not catalogue size times list size
    // under the lock. The observer hears of the menu records the load left
    // out as of those pruned here, all in ascending id order: the two never
    // share an id.
    auto itSkipped = vecSkipped.begin();
    const auto TellSkippedBelow = [&](uint64_t qwLimit) {
        for (; itSkipped != vecSkipped.end() && *itSkipped < qwLimit; ++itSkipped) m_pTrace->OnPruned(*itSkipped);
    };
    constexpr uint64_t ALL_IDS = uint64_t(UINT32_MAX) + 1;
    // Every id of the list is in the catalogue by now: as many entries as ids, nothing to prune.
    if (m_mapInfo.size() != setIds.Size()) {
        CIdSet::CReader named(setIds);
        for (auto it = m_mapInfo.begin(); it != m_mapInfo.end();) {
            if (named.Contains(it->first)) {
                ++it;
            } else {
                if (m_pTrace) {
                    TellSkippedBelow(it->first);
                    m_pTrace->OnPruned(it->first);
                }
                it = m_mapInfo.erase(it);
            }
        }
    }
    if (m_pTrace) TellSkippedBelow(ALL_IDS);
}

namespace {
// The extension list read and checked, or how that failed.
struct SExListRead {
    ETraceLoad result = ETraceLoad::Exception;
    CListImage image;  // the payload, kept for the merge
    CIdSet setIds;     // the list's ids, once every record decoded
};

// Read in place, as a list another host or the client view program may hold
// for a moment: held opens and torn reads are tried again. The records are
// checked as the list's decoder checks them, and only their ids are kept.
void ReadExList(const char* pszMenuExPath, SExListRead& ex) {
    try {
        const SListRead read = ReadListFile(pszMenuExPath, EListSource::DataFile, ex.image);
        if (!read.nResult) {
            ex.result = read.bOpened ? ETraceLoad::ReadFailed : ETraceLoad::NotOpened;
            return;
        }
        CByteReader reader(ex.image.GetData(), ex.image.GetSize());
        if (CheckList<CPackageExInfo>(reader, [&ex](uint32_t dwId) { ex.setIds.Insert(dwId); }) != 0) {
            ex.result = ETraceLoad::DecodeFailed;
            return;
        }
        ex.setIds.Seal();
        ex.result = ETraceLoad::Loaded;
    } catch (...) {  // out of memory or a file error: the load ends after the menu list
        ex.result = ETraceLoad::Exception;
    }
}
}  // namespace

int CPackageList::LoadPkgList(const char* pszMenuPath, const char* pszMenuExPath, const char* pszStorePath) {
    CScopedLock lock(m_csLock);  // the whole load: lookups see the catalogue empty or complete
    // The extension list first, so the menu load stores only the ids the
    // merge keeps rather than every record to prune the rest. An observer
    // changes nothing of it: the decode tells it the ids it left out, and the
    // merge passes them on as pruned.
    SExListRead ex;
    ReadExList(pszMenuExPath, ex);
    const CIdSet* pWanted = ex.result == ETraceLoad::Loaded ? &ex.setIds : nullptr;
    std::vector<uint32_t> vecSkipped;
    CListImage image;  // the menu list, then the store list: one buffer for the two
    m_pvecSkipped = m_pTrace && pWanted ? &vecSkipped : nullptr;
    const int nMenuLoaded = LoadVLFFromFile(pszMenuPath, pWanted, &image);  // raises nothing
    m_pvecSkipped = nullptr;
    if (nMenuLoaded) {  // repeats told once, in id order
        std::sort(vecSkipped.begin(), vecSkipped.end());
        vecSkipped.erase(std::unique(vecSkipped.begin(), vecSkipped.end()), vecSkipped.end());
    } else {
        vecSkipped.clear();  // the catalogue kept what it held: nothing was left out of it
    }
    if (m_pTrace) m_pTrace->OnListLoad(EPkgList::Menu, nMenuLoaded ? ETraceLoad::Loaded : ETraceLoad::Failed);
    auto trace = [this](ETraceLoad result) {
        if (m_pTrace) m_pTrace->OnListLoad(EPkgList::Extension, result);
    };
    try {
        if (ex.result == ETraceLoad::Exception) throw std::bad_alloc();  // told once, below
        trace(ex.result);
        switch (ex.result) {
            case ETraceLoad::Loaded: MergeMenuEx(ex.image, ex.setIds, pszStorePath, image, vecSkipped); return 1;
            case ETraceLoad::DecodeFailed: return 1;
            default: return 0;
        }
    } catch (...) {  // out of memory or a file error: what the merge stored stays
        try {
            trace(ETraceLoad::Exception);
        } catch (...) {
        }
        return 0;
    }
}
