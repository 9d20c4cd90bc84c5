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

// Each returns 0 on success and -1 at the first field that does not fit (the
// record codec's named 0/-1, which the tools and fuzz targets test); a
// record that failed is only fit to be destroyed.
int Decode(CByteReader& reader, CPackageInfo& info);
int Decode(CByteReader& reader, CPackageExInfo& exInfo);
// Decodes only the fields whose bit (1 << the field's index in the record's
// field table) is set in qwFields; the others are moved past, checked as
// Decode checks them, and their members left as they were. Fails exactly
// where Decode would: for a reader that needs a few fields of each record.
int DecodeSome(CByteReader& reader, CPackageInfo& info, uint64_t qwFields);
// Moves past one record, failing exactly where Decode would, and builds
// nothing: for records a load has no use for, or only checks. The pointer
// only picks the record type.
int Skip(CByteReader& reader, const CPackageInfo*);
int Skip(CByteReader& reader, const CPackageExInfo*);

// Tells a reporter that the count stopped a list (ListReport.h).
void ReportCountStop(CListWindow& win, EListStop why, uint32_t dwCount, uint32_t dwMinSize, CListReporter& reporter);

// Reads a list's record count. A count of more records than the rest of
// the payload could hold, at the smallest encoded record size, is refused
// (-1) before anything is allocated, so a small corrupt file cannot ask for
// a huge allocation. A refusal is told to pReporter when there is one.
template <class T>
int ReadRecordCount(CListWindow& win, uint32_t& dwCount, CListReporter* pReporter = nullptr) {
    constexpr uint32_t dwMinSize = RecordMinSize<T>();
    if (win.Reader().ReadU32(dwCount) != 0) {
        if (pReporter) ReportCountStop(win, EListStop::CountCut, 0, dwMinSize, *pReporter);
        return -1;
    }
    if (win.Remaining() / dwMinSize < dwCount) {
        if (pReporter) ReportCountStop(win, EListStop::CountImplausible, dwCount, dwMinSize, *pReporter);
        return -1;
    }
    return 0;
}

template <class T>
class TVarLengthField {
public:
    TVarLengthField() = default;
    TVarLengthField(const TVarLengthField&) = delete;
    TVarLengthField& operator=(const TVarLengthField&) = delete;

    // 0 when the count (ReadRecordCount) and every record decoded, -1
    // otherwise, told to pReporter when there is one. Raises std::bad_alloc
    // when a plausible count cannot be held. The reader moves past what
    // was decoded.
    int Decode(CByteReader& reader, CListReporter* pReporter = nullptr) {
        CListWindow win(reader.GetData() + reader.GetOffset(), reader.GetRemaining());
        const int nDecoded = Decode(win, pReporter);
        reader.Skip(win.Reader().GetOffset());
        return nDecoded;
    }
    int Decode(CListWindow& win, CListReporter* pReporter = nullptr) {
        uint32_t dwCount = 0;
        if (ReadRecordCount<T>(win, dwCount, pReporter) != 0) return -1;
        // The count follows the array it describes: set before the new array
        // existed, a refused or failed second decode left a count larger
        // than the old array.
        m_pRecords.reset();
        m_dwCount = 0;
        m_pRecords.reset(new T[dwCount]);
        m_dwCount = dwCount;
        return ForEachRecord(
            win, dwCount, [this](CByteReader& r, uint32_t i) { return ::Decode(r, m_pRecords[i]); }, pReporter);
    }

    uint32_t GetCount() const { return m_pRecords ? m_dwCount : 0; }
    T& operator[](uint32_t i) { return m_pRecords[i]; }
    const T& operator[](uint32_t i) const { return m_pRecords[i]; }

private:
    uint32_t m_dwCount = 0;
    std::unique_ptr<T[]> m_pRecords;
};

// Checks a counted list as TVarLengthField::Decode would, building nothing:
// 0 when the count and every record would decode, -1 otherwise, told to
// pReporter when there is one. fnId gets each record's id once the record
// has passed. For a list kept as it lies and decoded a record at a time
// later.
template <class T, class TFn>
int CheckList(CListWindow& win, TFn&& fnId, CListReporter* pReporter = nullptr) {
    uint32_t dwCount = 0;
    if (ReadRecordCount<T>(win, dwCount, pReporter) != 0) return -1;
    return ForEachRecord(
        win, dwCount,
        [&](CByteReader& reader, uint32_t) {
            const uint32_t dwStart = reader.GetOffset();
            uint32_t dwId = 0;
            if (::Skip(reader, static_cast<const T*>(nullptr)) != 0) return -1;
            reader.PeekU32At(dwStart, dwId);  // there: the record passed
            fnId(dwId);
            return 0;
        },
        pReporter);
}

// The same for a payload in memory; the reader moves past what was checked.
template <class T, class TFn>
int CheckList(CByteReader& reader, TFn&& fnId, CListReporter* pReporter = nullptr) {
    CListWindow win(reader.GetData() + reader.GetOffset(), reader.GetRemaining());
    const int nChecked = CheckList<T>(win, fnId, pReporter);
    reader.Skip(win.Reader().GetOffset());
    return nChecked;
}

using CPackageInfoList = TVarLengthField<CPackageInfo>;
using CPackageExInfoList = TVarLengthField<CPackageExInfo>;
