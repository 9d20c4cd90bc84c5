// The extension list's records as the merge reads them: packed back to back
// in blocks of a bounded size, each text by its length. A fraction of the
// list's bytes (its texts are fixed runs, mostly zeros), so the list itself
// is let go right after its check instead of being held, or read again as
// its writer may have changed it, from the load's start to the merge.
//
// For a catalogue kept for its answers (EKept::AnswerFields) a record is
// packed as such a catalogue reads it: its id, type and name, and of its
// key=value text the settings of the fields it keeps (KeptExtParams); the
// rest would be applied to fields the catalogue does not keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogue/StoredInfo.h"
#include "datafile/PackageRecord.h"

class CExRecords {
public:
    explicit CExRecords(EKept kept = EKept::Whole) : m_kept(kept) {}
    ~CExRecords();
    CExRecords(const CExRecords&) = delete;
    CExRecords& operator=(const CExRecords&) = delete;

    // Keeps a record as the merge will see it: numbers, texts up to their
    // first zero byte, the key=value field whole; for EKept::AnswerFields
    // as the comment above says. Raises std::bad_alloc.
    void Add(const CPackageExInfo& exInfo);

    uint32_t GetCount() const { return m_dwCount; }
    // Holds no record any more; its blocks go back.
    void Clear() noexcept;
    // The bytes the blocks hold.
    size_t GetBytes() const { return m_nBytes; }

    // Gives the records back in list order, each into one record whose
    // texts are zero after their first zero byte: every field is set anew,
    // those not packed to zero.
    class CReader {
    public:
        explicit CReader(const CExRecords& records) : m_records(records) {}
        bool Next(CPackageExInfo& exInfo);
        // Moves past the next record, giving only its id.
        bool NextId(uint32_t& dwId);
        // Where the next record lies, for a later Seek: a record is read
        // again, or out of order, from where Tell was when it was next.
        uint64_t Tell() const { return uint64_t(m_nBlock) << 32 | m_nAt; }
        void Seek(uint64_t qwAt) {
            m_nBlock = size_t(qwAt >> 32);
            m_nAt = size_t(qwAt & UINT32_MAX);
        }

    private:
        // The next record's bytes, moved on to its block; null after the last.
        const uint8_t* Peek();

        const CExRecords& m_records;
        size_t m_nBlock = 0;
        size_t m_nAt = 0;
    };

private:
    // One large page: filled front to back, a fault per block, not per 4 KiB.
    static constexpr size_t BLOCK_BYTES = size_t(2) << 20;
    struct SBlock {
        uint8_t* pData;  // from OsAllocateLarge
        size_t nUsed;
        size_t nSize;
    };
    uint8_t* Room(size_t nBytes);
    void AddWhole(const CPackageExInfo& exInfo);
    void AddAnswerFields(const CPackageExInfo& exInfo);

    std::vector<SBlock> m_vecBlocks;
    EKept m_kept;
    uint32_t m_dwCount = 0;
    size_t m_nBytes = 0;
};
