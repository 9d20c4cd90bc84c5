#include "datafile/CRCChkFile.h"

#include <cstdint>

#include "datafile/CRC32.h"
#include "platform/OsSystem.h"

int CCRCChkFile::Open(const char* pszPath, uint32_t dwFlags, CFileException* pError) {
    try {
        if (CFile::Open(pszPath, dwFlags, pError)) return 1;
        // A read-only, hidden or system file opens now. Through the opened
        // file: a pipe planted at the name is never waited on.
        OsSetFileAttributesNormal(pszPath);
        return CFile::Open(pszPath, dwFlags, pError);
    } catch (...) {
        return 0;
    }
}

uint64_t CCRCChkFile::GetLength() const {
    const uint64_t nLength = CFile::GetLength();
    return nLength >= 4 ? nLength - 4 : nLength;
}

uint32_t CCRCChkFile::Read(void* pBuf, uint32_t dwCount) {
    int64_t nRead = -1;
    try {
        nRead = CFile::Read(pBuf, dwCount);
    } catch (...) {
        nRead = -1;
    }
    if (nRead != int64_t(dwCount)) return 0;
    uint8_t abTrailer[CRC_TRAILER_SIZE] = {};
    try {
        nRead = CFile::Read(abTrailer, CRC_TRAILER_SIZE);
    } catch (...) {
        nRead = -1;
    }
    if (nRead != CRC_TRAILER_SIZE) return 0;
    return DecodeCrcTrailer(abTrailer) == Crc32(pBuf, dwCount) ? dwCount : 0;
}

uint32_t CCRCChkFile::ReadWithTrailer(void* pBuf, uint32_t dwCount, SFound* pFound) {
    SFound found;
    if (dwCount > UINT32_MAX - CRC_TRAILER_SIZE) return 0;
    const int64_t nWhole = int64_t(dwCount) + CRC_TRAILER_SIZE;
    int64_t nRead = -1;
    try {
        nRead = CFile::Read(pBuf, uint32_t(nWhole));
    } catch (const CFileException& e) {  // the device, not the bytes: the caller must not call it damage
        found.dwError = e.m_lOsError ? e.m_lOsError : OS_ERROR_GEN_FAILURE;
    } catch (...) {
        found.dwError = OS_ERROR_GEN_FAILURE;
    }
    found.dwGot = nRead > 0 ? uint32_t(nRead) : 0;
    if (nRead == nWhole) found.dwCrc = Crc32(pBuf, dwCount);
    if (pFound) *pFound = found;
    if (nRead != nWhole) return 0;
    return DecodeCrcTrailer(static_cast<const uint8_t*>(pBuf) + dwCount) == found.dwCrc ? dwCount : 0;
}

void CCRCChkFile::Write(const void* pBuf, uint32_t dwCount) {
    if (dwCount == 0) return;
    const uint32_t dwCrc = Crc32(pBuf, dwCount);
    uint8_t abTrailer[CRC_TRAILER_SIZE];
    EncodeCrcTrailer(dwCrc, abTrailer);
    try {
        CFile::Write(pBuf, dwCount);
    } catch (...) {
    }
    try {
        CFile::Write(abTrailer, CRC_TRAILER_SIZE);
    } catch (...) {
    }
    CFile::SetLength(uint64_t(dwCount) + CRC_TRAILER_SIZE);
}
