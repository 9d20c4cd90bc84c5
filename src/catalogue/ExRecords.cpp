/*
 * Extension records are packed back to back into large blocks from OsAllocateLarge, and a CReader
 * reads them back in the order they were added. Add chooses one of two layouts from m_kept: the
 * whole record, or only the id, type, name and kept settings. Room hands out bytes from the last
 * block, or from a new block when the last one lacks room, so a record never spans two blocks.
 * CReader keeps a block index and an offset into that block. Peek moves to the next block once the
 * offset reaches that block's nUsed, and NextId or Next then moves the offset past one record.
 */
#include "catalogue/ExRecords.h"

#include <cstring>
#include <new>

#include "catalogue/packagelist.h"
#include "platform/OsMemory.h"

namespace {
// The record's fixed part as it is packed.
struct SPackedFixed {
    // Both packing and reading step by sizeof(SPackedFixed), padding included, so the two sides
    // always agree on where the texts start.
    uint32_t dwId, dwAttr1, dwAttr2, dwExAttr, dwNewVer, dwAttr3, dwExtLength;
    int8_t nType;
    uint8_t abTextLength[4];  // PkgName, PkgIDCClass, MainExe, RunExe
};

// The fixed part of a record packed for its answer fields.
struct SPackedAnswer {
    // The layout for EKept::AnswerFields: only the name's length is kept, since the other texts
    // are not packed.
    uint32_t dwId, dwExtLength;
    int8_t nType;
    uint8_t bNameLength;
};

template <size_t N>
uint8_t TextLength(const char (&ach)[N]) {
    static_assert(N - 1 <= 255, "a packed text's length is one byte");
    // A text with no zero byte counts as N - 1. For char[33], a full text packs 32 bytes and its
    // last byte is dropped.
    return uint8_t(strnlen(ach, N - 1));
}

template <size_t N>
void PutText(uint8_t*& p, const char (&ach)[N], uint8_t bLength) {
    memcpy(p, ach, bLength);
    p += bLength;
}

template <size_t N>
void TakeText(const uint8_t*& p, char (&ach)[N], uint8_t bLength) {
    memcpy(ach, p, bLength);
    // Zero-filling the rest leaves each text zero after its first zero byte. Because bLength is at
    // most N - 1, the last byte is always zero.
    memset(ach + bLength, 0, N - bLength);
    p += bLength;
}
}  // namespace

CExRecords::~CExRecords() { Clear(); }

void CExRecords::Clear() noexcept {
    // Each block is freed with the size it was allocated with.
    for (const SBlock& block : m_vecBlocks) OsFreeLarge(block.pData, block.nSize);
    m_vecBlocks.clear();
    m_dwCount = 0;
    m_nBytes = 0;
}

uint8_t* CExRecords::Room(size_t nBytes) {
    // A record larger than BLOCK_BYTES gets a block of exactly its own size. The unused tail of
    // the previous block stays empty.
    if (m_vecBlocks.empty() || m_vecBlocks.back().nSize - m_vecBlocks.back().nUsed < nBytes) {
        m_vecBlocks.reserve(m_vecBlocks.size() + 1);  // before the block: nothing to lose if it throws
        const size_t nSize = nBytes > BLOCK_BYTES ? nBytes : BLOCK_BYTES;
        uint8_t* const pData = static_cast<uint8_t*>(OsAllocateLarge(nSize));
        if (!pData) throw std::bad_alloc();
        m_vecBlocks.push_back(SBlock{pData, 0, nSize});
        // This counts whole block sizes, not the bytes used.
        m_nBytes += nSize;
    }
    SBlock& block = m_vecBlocks.back();
    uint8_t* const p = block.pData + block.nUsed;
    block.nUsed += nBytes;
    return p;
}

void CExRecords::Add(const CPackageExInfo& exInfo) {
    if (m_kept == EKept::Whole)
        AddWhole(exInfo);
    else
        AddAnswerFields(exInfo);
    ++m_dwCount;
}

void CExRecords::AddAnswerFields(const CPackageExInfo& exInfo) {
    // dwExtLength starts at 0 and is set once KeptExtParams has written the kept text.
    SPackedAnswer fixed{exInfo.PkgId, 0, exInfo.PkgType, TextLength(exInfo.PkgName)};
    // Room for the whole text; what the kept settings leave of it is given back.
    const size_t nMost = sizeof(fixed) + fixed.bNameLength + exInfo.ExtParams.GetLength();
    uint8_t* const pStart = Room(nMost);
    uint8_t* p = pStart + sizeof(fixed);
    PutText(p, exInfo.PkgName, fixed.bNameLength);
    fixed.dwExtLength = KeptExtParams(exInfo.ExtParams, m_kept, reinterpret_cast<char*>(p));
    // The fixed part is copied in last, because its length is only known at this point.
    memcpy(pStart, &fixed, sizeof(fixed));
    // The space was reserved in the last block, so the difference goes back there. With 40 bytes
    // of text and 12 kept, nUsed drops by 28.
    m_vecBlocks.back().nUsed -= exInfo.ExtParams.GetLength() - fixed.dwExtLength;
}

void CExRecords::AddWhole(const CPackageExInfo& exInfo) {
    SPackedFixed fixed{exInfo.PkgId,     exInfo.PkgAttr1,  exInfo.PkgAttr2,
                       exInfo.PkgExAttr, exInfo.PkgNewVer, exInfo.PkgAttr3,
                       exInfo.ExtParams.GetLength(), exInfo.PkgType,
                       {TextLength(exInfo.PkgName), TextLength(exInfo.PkgIDCClass), TextLength(exInfo.MainExe),
                        TextLength(exInfo.RunExe)}};
    // With text lengths 5, 0, 8, 0 and 20 bytes of extension text, this is sizeof(fixed) + 33.
    const size_t nBytes = sizeof(fixed) + fixed.abTextLength[0] + fixed.abTextLength[1] + fixed.abTextLength[2] +
                          fixed.abTextLength[3] + fixed.dwExtLength;
    uint8_t* p = Room(nBytes);
    memcpy(p, &fixed, sizeof(fixed));
    p += sizeof(fixed);
    PutText(p, exInfo.PkgName, fixed.abTextLength[0]);
    PutText(p, exInfo.PkgIDCClass, fixed.abTextLength[1]);
    PutText(p, exInfo.MainExe, fixed.abTextLength[2]);
    PutText(p, exInfo.RunExe, fixed.abTextLength[3]);
    if (fixed.dwExtLength) memcpy(p, exInfo.ExtParams.GetData(), fixed.dwExtLength);
}

const uint8_t* CExRecords::CReader::Peek() {
    const std::vector<SBlock>& vecBlocks = m_records.m_vecBlocks;
    // A block always ends exactly at a record boundary, so reaching nUsed means the next record
    // starts at offset 0 of the next block.
    if (m_nBlock < vecBlocks.size() && m_nAt == vecBlocks[m_nBlock].nUsed) {
        ++m_nBlock;
        m_nAt = 0;
    }
    return m_nBlock < vecBlocks.size() ? vecBlocks[m_nBlock].pData + m_nAt : nullptr;
}

bool CExRecords::CReader::NextId(uint32_t& dwId) {
    const uint8_t* const p = Peek();
    if (!p) return false;
    if (m_records.m_kept == EKept::AnswerFields) {
        SPackedAnswer fixed;
        memcpy(&fixed, p, sizeof(fixed));
        dwId = fixed.dwId;
        // The step equals what AddAnswerFields kept, so the texts are skipped without being read.
        m_nAt += sizeof(fixed) + fixed.bNameLength + fixed.dwExtLength;
        return true;
    }
    SPackedFixed fixed;
    memcpy(&fixed, p, sizeof(fixed));
    dwId = fixed.dwId;
    // The step is the same sum AddWhole reserved.
    m_nAt += sizeof(fixed) + size_t(fixed.abTextLength[0]) + fixed.abTextLength[1] + fixed.abTextLength[2] +
             fixed.abTextLength[3] + fixed.dwExtLength;
    return true;
}

bool CExRecords::CReader::Next(CPackageExInfo& exInfo) {
    const uint8_t* p = Peek();
    if (!p) return false;
    const uint8_t* const pStart = p;
    if (m_records.m_kept == EKept::AnswerFields) {
        SPackedAnswer fixed;
        memcpy(&fixed, p, sizeof(fixed));
        p += sizeof(fixed);
        // Field by field: a copy of a blank record would also free and take
        // the key=value field's buffer for every record.
        exInfo.PkgAttr1 = exInfo.PkgAttr2 = exInfo.PkgExAttr = exInfo.PkgNewVer = exInfo.PkgAttr3 = 0;
        memset(exInfo.PkgIDCClass, 0, sizeof(exInfo.PkgIDCClass));
        memset(exInfo.MainExe, 0, sizeof(exInfo.MainExe));
        memset(exInfo.RunExe, 0, sizeof(exInfo.RunExe));
        // Fails to compile when CPackageExInfo gains a field, so that field gets cleared here too.
        static_assert(FIELD_COUNT<CPackageExInfo> == 12, "a new extension field: set it here too");
        exInfo.PkgId = fixed.dwId;
        exInfo.PkgType = fixed.nType;
        TakeText(p, exInfo.PkgName, fixed.bNameLength);
        exInfo.ExtParams.Assign(p, fixed.dwExtLength);
        m_nAt += sizeof(fixed) + fixed.bNameLength + fixed.dwExtLength;
        return true;
    }
    SPackedFixed fixed;
    memcpy(&fixed, p, sizeof(fixed));
    p += sizeof(fixed);
    exInfo.PkgId = fixed.dwId;
    exInfo.PkgAttr1 = fixed.dwAttr1;
    exInfo.PkgAttr2 = fixed.dwAttr2;
    exInfo.PkgExAttr = fixed.dwExAttr;
    exInfo.PkgNewVer = fixed.dwNewVer;
    exInfo.PkgAttr3 = fixed.dwAttr3;
    exInfo.PkgType = fixed.nType;
    TakeText(p, exInfo.PkgName, fixed.abTextLength[0]);
    TakeText(p, exInfo.PkgIDCClass, fixed.abTextLength[1]);
    TakeText(p, exInfo.MainExe, fixed.abTextLength[2]);
    TakeText(p, exInfo.RunExe, fixed.abTextLength[3]);
    exInfo.ExtParams.Assign(p, fixed.dwExtLength);
    p += fixed.dwExtLength;
    // The offset moves by exactly the bytes this record took.
    m_nAt += size_t(p - pStart);
    return true;
}
