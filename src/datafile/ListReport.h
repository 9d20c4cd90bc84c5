// Where a list's payload stopped decoding, and why: told to a reporter that
// a caller hands the decode. The load hands none (it only needs to know that
// a list stopped, and pays nothing for the telling); the tools that explain a
// damaged list hand one, so that what they say is what the load's own decode
// met.
#pragma once

#include <cstdint>

#include "datafile/PackageRecord.h"

enum class EListStop : uint8_t {
    CountCut,          // fewer than 4 bytes for the record count
    CountImplausible,  // more records than the bytes after the count could hold
    FieldCut,          // a field (a byte field's length word) runs past the payload's end
    FieldLength,       // a byte field's length word says more bytes than remain after it
};

// Offsets are the payload's, from its first byte (the count's).
struct SListStop {
    EListStop why = EListStop::CountCut;
    uint32_t dwCount = 0;        // the record count, once read
    uint32_t dwRecord = 0;       // the record that stopped, from 0
    uint32_t dwRecordStart = 0;  // where it starts
    bool bIdRead = false;        // its id's 4 bytes were there
    uint32_t dwId = 0;
    const char* pszField = nullptr;  // the field that stopped it (its table's name)
    EFieldKind kind = EFieldKind::Number;
    uint32_t dwOffset = 0;  // where that field (the count) starts
    // What it needs: the field's size (a byte field's length word: 4); for
    // FieldLength what its length word says; for CountImplausible the
    // smallest record's size.
    uint32_t dwNeed = 0;
    // What remains from dwOffset: after the length word for FieldLength,
    // after the count for CountImplausible.
    uint32_t dwLeft = 0;
};

// Told once, when a list's decode stops for good; never when it decodes.
class CListReporter {
public:
    virtual void Stopped(const SListStop& stop) = 0;

protected:
    ~CListReporter() = default;
};

// The reporter that keeps what it was told, for a caller that reads the stop
// once the decode returned.
class CKeptStop final : public CListReporter {
public:
    void Stopped(const SListStop& stop) override {
        m_stop = stop;
        ++m_nTold;
    }
    int TimesTold() const { return m_nTold; }
    const SListStop& Stop() const { return m_stop; }

private:
    SListStop m_stop;
    int m_nTold = 0;
};
