// A list file loaded into the map: through its working copy, checked, then
// decoded a window at a time straight into the map's nodes.
#include "catalogue/BasicInfoList.h"

int CBasicInfoMap::DecodeIntoMap(CListWindow& win, CPackageInfoMap& mapNew, const CIdSet* pWanted,
                                 std::vector<uint32_t>* pSkipped, EKept kept) {
    uint32_t dwCount = 0;
    if (ReadRecordCount<CPackageInfo>(win, dwCount) != 0) return -1;
    const CIdSet setNone;
    CIdSet::CReader wanted(pWanted ? *pWanted : setNone);
    // Every record is decoded into this one, whose added fields keep their
    // defaults, and kept from it: as assignment onto a default record would
    // store it, so its text fields as their texts. Only the fields `kept`
    // keeps are read.
    SPackageInfo info;
    const uint64_t qwFields = KeptListFields(kept);
    return ForEachRecord(win, dwCount, [&](CByteReader& reader, uint32_t) {
        uint32_t dwId = 0;
        if (reader.PeekU32(dwId) != 0) return -1;
        if (pWanted && !wanted.Contains(dwId)) {
            if (::Skip(reader, static_cast<const CPackageInfo*>(nullptr)) != 0) return -1;
            if (pSkipped) pSkipped->push_back(dwId);
            return 0;
        }
        if (DecodeSome(reader, info, qwFields) != 0) return -1;
        StoreAt(mapNew, mapNew.end(), info, kept);
        return 0;
    });
}

int CBasicInfoMap::LoadVLFFromFile(const char* pszPath, const CIdSet* pWanted, std::vector<uint32_t>* pSkipped) {
    // Decoded into the nodes of a new map, swapped in whole once the list
    // checked and every record decoded: a payload that fails half-way
    // leaves the map as it was. In this map's arena, which the swap needs,
    // and where the old nodes are then taken again by the next load.
    class CMapLoad final : public IListLoad {
    public:
        CMapLoad(CBasicInfoMap& owner, const CIdSet* pWanted, std::vector<uint32_t>* pSkipped)
            : m_owner(owner), m_mapNew(owner.m_mapInfo.get_allocator()), m_pWanted(pWanted), m_pSkipped(pSkipped),
              m_nSkippedBefore(pSkipped ? pSkipped->size() : 0) {}
        int Decode(CListWindow& win) override {
            Drop();  // an earlier check's decode
            return DecodeIntoMap(win, m_mapNew, m_pWanted, m_pSkipped, m_owner.Kept());
        }
        void Keep() override {
            m_owner.m_pRanked.reset();  // the catalogue is the list's records now, and only they
            m_owner.m_mapInfo.swap(m_mapNew);  // the old contents leave with m_mapNew
        }
        void Drop() noexcept override {
            m_mapNew.clear();
            if (m_pSkipped) m_pSkipped->resize(m_nSkippedBefore);
        }

    private:
        CBasicInfoMap& m_owner;
        CPackageInfoMap m_mapNew;
        const CIdSet* m_pWanted;
        std::vector<uint32_t>* m_pSkipped;
        size_t m_nSkippedBefore;
    } load(*this, pWanted, pSkipped);
    return LoadListWith(pszPath, load);
}

void CBasicInfoMap::Unrank() {
    if (!m_pRanked) return;
    CPackageInfoMap mapNew(m_mapInfo.get_allocator());
    SPackageInfo info;
    m_pRanked->ForEach([&](const CStoredInfo& stored) {
        stored.Load(info);
        StoreAt(mapNew, mapNew.end(), info, Kept());
    });
    m_pRanked.reset();
    m_mapInfo.swap(mapNew);
}

int CBasicInfoMap::LoadListWith(const char* pszPath, IListLoad& load) {
    int nResult = 0;
    try {
        // The copy step's check of the list stands for this one: what it
        // checked is decoded (also when its copy could not take its name),
        // mostly in the same pass, and a list it found missing, held for
        // good or damaged is not read again.
        CCheckedList list;
        const std::string strVlfFileName =
            m_bReadAsGiven ? std::string(pszPath) : CopyRightFile(pszPath, list, &load);
        LOG_PRINT(Info, "strVlfFileName:%s", strVlfFileName.c_str());
        CScopedLock lock(m_csLock);  // held from open to store: lookups see all or nothing
        // Unread only when it is a working copy: reused as it stands, or
        // given as one. A list the copy step fell back to was checked there.
        if (!list.HasRead()) ReadListFile(strVlfFileName, EListSource::RightFile, list, &load);
        const SListRead& read = list.GetRead();
        switch (read.result) {
            case EListResult::Checked: break;
            case EListResult::NotOpened:
            case EListResult::Held:
            case EListResult::DeviceError:
                load.Drop();
                LOG_PRINT(Error, "LoadVLFFromFile FAIDED PATH  =%s", strVlfFileName.c_str());
                return 0;
            case EListResult::Unread:
            case EListResult::Damaged:
                load.Drop();
                LOG_PRINT(Error, "LoadFile(%s) CRC error. nBytesRead:%d, nRead:%d, LastError:%d", strVlfFileName.c_str(),
                          int(read.dwLength), int(read.dwRead), int(read.dwError));
                return 0;
        }
        int nDecoded = list.GetDecoded();
        if (nDecoded == CCheckedList::NOT_DECODED) {  // a check that could not decode as it went
            CListWindow win(list);
            nDecoded = load.Decode(win);
        }
        if (nDecoded == CCheckedList::DECODE_RAISED) throw std::bad_alloc();
        if (nDecoded != 0) {
            load.Drop();
            LOG_PRINT(Error, "LoadFile decode error.");
        } else {
            load.Keep();
            nResult = 1;
        }
    } catch (...) {  // a file error or exhausted memory, in the copy step too, is a failed load, nothing more
        load.Drop();
        LOG_PRINT(Error, "LoadVLFFromFile Exception.");
        nResult = 0;
    }
    return nResult;  // 1/0, not EListResult: the load's named result, as the module and the refresh test it
}
