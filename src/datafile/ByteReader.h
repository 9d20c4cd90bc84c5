// The list encoding: 32-bit numbers big-endian, text in fixed zero-padded
// byte arrays, byte fields as a 32-bit length and that many bytes, packed with
// no gaps. Every read fails (-1) exactly when fewer bytes remain than it
// needs, and the cursor moves only on success.
#pragma once

#include <cstdint>
#include <cstring>

class CByteField;
struct SListStop;

class CByteReader {
public:
    // Reads dwSize bytes at pData; bOwnsData makes the reader free them
    // (with delete[]) when it is destroyed.
    CByteReader(const uint8_t* pData, uint32_t dwSize, bool bOwnsData = false)
        : m_pData(pData), m_dwSize(dwSize), m_bOwnsData(bOwnsData) {}
    ~CByteReader();
    CByteReader(const CByteReader&) = delete;
    CByteReader& operator=(const CByteReader&) = delete;

    // Inline: a record is some thirty of these calls, and the load decodes
    // hundreds of thousands of records.
    int ReadU32(uint32_t& dwValue) {
        if (PeekU32(dwValue) != 0) return -1;
        m_dwOffset += 4;
        return 0;
    }
    int ReadU8(uint8_t& bValue) {
        if (m_dwSize - m_dwOffset < 1) return -1;
        bValue = m_pData[m_dwOffset++];
        return 0;
    }
    int ReadBytes(void* pDest, uint32_t dwCount) {
        if (m_dwSize - m_dwOffset < dwCount) return -1;
        if (dwCount) memcpy(pDest, m_pData + m_dwOffset, dwCount);
        m_dwOffset += dwCount;
        return 0;
    }
    // The length word, then exactly that many bytes into the field; the
    // length is checked against what remains before anything is allocated.
    int ReadField(CByteField& field);

    // The number a ReadU32 would read, without moving the cursor.
    int PeekU32(uint32_t& dwValue) const {
        if (m_dwSize - m_dwOffset < 4) return -1;
        dwValue = Be32(m_pData + m_dwOffset);
        return 0;
    }
    // Moves past dwCount bytes, as ReadBytes would, copying nothing.
    int Skip(uint32_t dwCount) {
        if (m_dwSize - m_dwOffset < dwCount) return -1;
        m_dwOffset += dwCount;
        return 0;
    }
    // Moves past a length word and its bytes, as ReadField would.
    int SkipField() {
        uint32_t dwLength = 0;
        if (PeekU32(dwLength) != 0 || m_dwSize - m_dwOffset - 4 < dwLength) return -1;
        m_dwOffset += 4 + dwLength;
        return 0;
    }

    // The number at dwOffset, wherever the cursor stands.
    int PeekU32At(uint32_t dwOffset, uint32_t& dwValue) const {
        if (dwOffset > m_dwSize || m_dwSize - dwOffset < 4) return -1;
        dwValue = Be32(m_pData + dwOffset);
        return 0;
    }

    // Where a record's decode or skip notes the field it stopped at
    // (ListReport.h): only a caller that wants to say why sets one, and only
    // a read that failed looks at it.
    void NoteStopsIn(SListStop* pStop) { m_pStop = pStop; }
    SListStop* GetStopNote() const { return m_pStop; }

    const uint8_t* GetData() const { return m_pData; }
    uint32_t GetOffset() const { return m_dwOffset; }
    uint32_t GetSize() const { return m_dwSize; }
    uint32_t GetRemaining() const { return m_dwSize - m_dwOffset; }  // never wraps: offset <= size

private:
    static uint32_t Be32(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }

    const uint8_t* m_pData;
    uint32_t m_dwSize;
    uint32_t m_dwOffset = 0;
    bool m_bOwnsData;
    SListStop* m_pStop = nullptr;
};
