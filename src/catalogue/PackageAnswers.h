// The answers GetPkgFullPath gives, taken from a finished catalogue: an
// immutable value that any number of threads read without a lock.
//
// Layout: an open-addressing table of slots keyed by package id, a power of
// two of them and at most half full, so every probe sequence meets an empty
// slot and a lookup of an absent id ends; each slot points into one block that
// holds every answer text back to back, without terminators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class CPackageList;

class CPackageAnswers {
public:
    // The answers of every record the catalogue holds now: the text of
    // VDiskPath when its stored length exceeds 1, else of PkgPath, none for a
    // PkgType of -1. Takes the catalogue's lock while it reads. Raises
    // std::bad_alloc, or std::length_error when the texts exceed 4 GiB.
    explicit CPackageAnswers(CPackageList& list);
    CPackageAnswers(const CPackageAnswers&) = delete;
    CPackageAnswers& operator=(const CPackageAnswers&) = delete;

    // 1 with the id's answer and a zero byte in pszBuf when both fit in
    // dwBufLen bytes; 0 with pszBuf untouched when the id has no answer or
    // the text does not fit. pszBuf must hold dwBufLen bytes. Inline: it is
    // the whole of a lookup.
    int Answer(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen) const {
        const SSlot* const pSlots = Slots();
        for (uint32_t i = Home(dwPkgId);; i = (i + 1) & m_dwMask) {
            const SSlot& slot = pSlots[i];
            if (!slot.dwUsed) return 0;
            if (slot.dwId != dwPkgId) continue;
            if (dwBufLen == 0 || slot.dwLength > dwBufLen - 1) return 0;
            memcpy(pszBuf, m_text.Bytes() + slot.dwOffset, slot.dwLength);
            pszBuf[slot.dwLength] = 0;
            return 1;
        }
    }

    // Number of ids answered, and of slots in the table (tests).
    size_t GetCount() const { return m_nCount; }
    size_t GetSlotCount() const { return m_table.Size() / sizeof(SSlot); }
    // The bytes the answers hold: the table and the texts (benchmarks).
    size_t GetBytes() const { return sizeof(*this) + m_table.Size() + m_text.Size(); }

private:
    struct SSlot {  // all zero: empty
        uint32_t dwId;
        uint32_t dwUsed;
        uint32_t dwOffset;  // into m_text
        uint32_t dwLength;
    };
    // One of the answers' two blocks, the table or the texts. One of a
    // large page or more (a table of 2^17 slots and more, a power of two of
    // them filling whole ones; texts of 2 MiB) comes from the system, in
    // large pages where it grants them: filled 4 KiB at a time it took a
    // fault a page, as long as the rest of the answers' build. A smaller one
    // from the heap.
    class CBlock {
    public:
        CBlock() = default;
        ~CBlock();
        CBlock(const CBlock&) = delete;
        CBlock& operator=(const CBlock&) = delete;
        // nBytes in place of these, zeroed when bZeroed. Raises std::bad_alloc.
        void Reset(size_t nBytes, bool bZeroed);
        char* Bytes() { return m_pBytes; }
        const char* Bytes() const { return m_pBytes; }
        size_t Size() const { return m_nBytes; }

    private:
        void Free() noexcept;
        char* m_pBytes = nullptr;
        size_t m_nBytes = 0;
        bool m_bLarge = false;
    };
    // The table's slots, which a zeroed block holds empty.
    SSlot* Slots() { return reinterpret_cast<SSlot*>(m_table.Bytes()); }
    const SSlot* Slots() const { return reinterpret_cast<const SSlot*>(m_table.Bytes()); }
    void Build(CPackageList& list);  // under the catalogue's lock

    // Fibonacci hashing: the top bits of the product, so that ids in a run
    // (as the lists hold them) spread over the whole table.
    uint32_t Home(uint32_t dwPkgId) const { return (dwPkgId * 0x9E3779B1u) >> m_nShift; }

    CBlock m_table;
    CBlock m_text;  // every answer's text back to back
    uint32_t m_dwMask = 0;
    unsigned m_nShift = 0;
    size_t m_nCount = 0;
};
