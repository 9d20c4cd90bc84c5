/*
 * Frees a reader's owned buffer and reads a length-prefixed byte field.
 */
#include "datafile/ByteReader.h"

#include <cstring>

#include "datafile/PackageRecord.h"

CByteReader::~CByteReader() {
    if (m_bOwnsData) delete[] m_pData;
}

int CByteReader::ReadField(CByteField& field) {
    uint32_t dwLength = 0;
    const uint32_t dwStart = m_dwOffset;
    if (ReadU32(dwLength) != 0) return -1;
    // Comparing with what remains cannot wrap as offset plus length could; on failure the cursor
    // returns to before the length word.
    if (m_dwSize - m_dwOffset < dwLength) {
        m_dwOffset = dwStart;
        return -1;
    }
    field.Assign(m_pData + m_dwOffset, dwLength);
    m_dwOffset += dwLength;
    return 0;
}
