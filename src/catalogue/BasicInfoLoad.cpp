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
    return LoadListWith(pszPath, [&](CListWindow& win) {
        // Decoded into the nodes of a new map, swapped in whole once every
        // record decoded: a payload that fails half-way leaves the map as it
        // was. In this map's arena, which the swap needs, and where the old
        // nodes are then taken again by the next load.
        CPackageInfoMap mapNew(m_mapInfo.get_allocator());
        if (DecodeIntoMap(win, mapNew, pWanted, pSkipped, Kept()) != 0) return -1;
        m_pRanked.reset();  // the catalogue is the list's records now, and only they
        m_mapInfo.swap(mapNew);  // the old contents leave with mapNew
        return 0;
    });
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

int CBasicInfoMap::LoadListThrough(const char* pszPath, int (*pfnDecode)(CListWindow&, void*), void* pDecode) {
    int nResult = 0;
    try {
        // The copy step's check of the list stands for this one: what it
        // checked is decoded (also when its copy could not take its name),
        // and a list it found missing, held for good or damaged is not read
        // again.
        CCheckedList list;
        const std::string strVlfFileName = m_bReadAsGiven ? std::string(pszPath) : CopyRightFile(pszPath, list);
        LOG_PRINT(Info, "strVlfFileName:%s", strVlfFileName.c_str());
        CScopedLock lock(m_csLock);  // held from open to store: lookups see all or nothing
        // Unread only when it is a working copy: reused as it stands, or
        // given as one. A list the copy step fell back to was checked there.
        if (!list.HasRead()) ReadListFile(strVlfFileName, EListSource::RightFile, list);
        const SListRead& read = list.GetRead();
        switch (read.result) {
            case EListResult::Checked: break;
            case EListResult::NotOpened:
            case EListResult::Held:
            case EListResult::DeviceError:
                LOG_PRINT(Error, "LoadVLFFromFile FAIDED PATH  =%s", strVlfFileName.c_str());
                return 0;
            case EListResult::Unread:
            case EListResult::Damaged:
                LOG_PRINT(Error, "LoadFile(%s) CRC error. nBytesRead:%d, nRead:%d, LastError:%d", strVlfFileName.c_str(),
                          int(read.dwLength), int(read.dwRead), int(read.dwError));
                return 0;
        }
        CListWindow win(list);
        if (pfnDecode(win, pDecode) != 0) {
            LOG_PRINT(Error, "LoadFile decode error.");
        } else {
            nResult = 1;
        }
    } catch (...) {  // a file error or exhausted memory, in the copy step too, is a failed load, nothing more
        LOG_PRINT(Error, "LoadVLFFromFile Exception.");
        nResult = 0;
    }
    return nResult;  // 1/0, not EListResult: the load's named result, as the module and the refresh test it
}
