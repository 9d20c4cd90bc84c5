// The counted list of a list file's payload and the record decoders.
//
//   offset 0  4       record count C, big-endian
//   offset 4  varies  C records back to back; bytes after them are ignored
//
// The records' layouts and their field tables: PackageRecord.h.
#pragma once

#include <cstdint>
#include <memory>

#include "datafile/ByteReader.h"
#include "datafile/ListFile.h"
#include "datafile/PackageRecord.h"

// Each returns 0 on success and -1 at the first field that does not fit; a
// record that failed is only fit to be destroyed.
int Decode(CByteReader& reader, CPackageInfo& info);
int Decode(CByteReader& reader, CPackageExInfo& exInfo);
// Moves past one record, failing exactly where Decode would, and builds
// nothing: for records a load has no use for, or only checks. The pointer
// only picks the record type.
int Skip(CByteReader& reader, const CPackageInfo*);
int Skip(CByteReader& reader, const CPackageExInfo*);

// Reads a list's record count. A count of more records than the remaining
// bytes could hold, at the smallest encoded record size, is refused (-1)
// before anything is allocated, so a small corrupt file cannot ask for a huge
// allocation.
template <class T>
int ReadRecordCount(CByteReader& reader, uint32_t& dwCount) {
    constexpr uint32_t dwMinSize = RecordMinSize<T>();
    if (reader.ReadU32(dwCount) != 0) return -1;
    return reader.GetRemaining() / dwMinSize < dwCount ? -1 : 0;
}

// The same for a list read a window at a time: the count is held against
// the whole rest of the payload, not the window's.
template <class T>
int ReadRecordCount(CListWindow& win, uint32_t& dwCount) {
    constexpr uint32_t dwMinSize = RecordMinSize<T>();
    if (win.Reader().ReadU32(dwCount) != 0) return -1;
    return win.Remaining() / dwMinSize < dwCount ? -1 : 0;
}

template <class T>
class TVarLengthField {
public:
    TVarLengthField() = default;
    TVarLengthField(const TVarLengthField&) = delete;
    TVarLengthField& operator=(const TVarLengthField&) = delete;

    // 0 when the count (ReadRecordCount) and every record decoded, -1
    // otherwise. Raises std::bad_alloc when a plausible count cannot be held.
    int Decode(CByteReader& reader) {
        uint32_t dwCount = 0;
        if (ReadRecordCount<T>(reader, dwCount) != 0) return -1;
        // The count follows the array it describes: set before the new array
        // existed, a refused or failed second decode left a count larger
        // than the old array.
        m_pRecords.reset();
        m_dwCount = 0;
        m_pRecords.reset(new T[dwCount]);
        m_dwCount = dwCount;
        for (uint32_t i = 0; i < dwCount; ++i)
            if (::Decode(reader, m_pRecords[i]) != 0) return -1;
        return 0;
    }

    uint32_t GetCount() const { return m_pRecords ? m_dwCount : 0; }
    T& operator[](uint32_t i) { return m_pRecords[i]; }
    const T& operator[](uint32_t i) const { return m_pRecords[i]; }

private:
    uint32_t m_dwCount = 0;
    std::unique_ptr<T[]> m_pRecords;
};

// Checks a counted list as TVarLengthField::Decode would, building nothing:
// 0 when the count and every record would decode, -1 otherwise. fnId gets
// each record's id once the record has passed. For a list kept as it lies and
// decoded a record at a time later.
template <class T, class TFn>
int CheckList(CByteReader& reader, TFn&& fnId) {
    uint32_t dwCount = 0;
    if (ReadRecordCount<T>(reader, dwCount) != 0) return -1;
    for (uint32_t i = 0; i < dwCount; ++i) {
        uint32_t dwId = 0;
        if (reader.PeekU32(dwId) != 0 || ::Skip(reader, static_cast<const T*>(nullptr)) != 0) return -1;
        fnId(dwId);
    }
    return 0;
}

// CheckList for a list read a window at a time.
template <class T, class TFn>
int CheckList(CListWindow& win, TFn&& fnId) {
    uint32_t dwCount = 0;
    if (ReadRecordCount<T>(win, dwCount) != 0) return -1;
    return ForEachRecord(win, dwCount, [&](CByteReader& reader, uint32_t) {
        uint32_t dwId = 0;
        if (reader.PeekU32(dwId) != 0 || ::Skip(reader, static_cast<const T*>(nullptr)) != 0) return -1;
        fnId(dwId);
        return 0;
    });
}

using CPackageInfoList = TVarLengthField<CPackageInfo>;
using CPackageExInfoList = TVarLengthField<CPackageExInfo>;
