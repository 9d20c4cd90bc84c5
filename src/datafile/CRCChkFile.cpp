#include "datafile/CRCChkFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "datafile/CRC32.h"
#include "platform/OsMemory.h"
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
    if (nRead == nWhole) {
        found.dwCrc = Crc32(pBuf, dwCount);
        found.dwTrailer = DecodeCrcTrailer(static_cast<const uint8_t*>(pBuf) + dwCount);
    }
    if (pFound) *pFound = found;
    if (nRead != nWhole) return 0;
    return DecodeCrcTrailer(static_cast<const uint8_t*>(pBuf) + dwCount) == found.dwCrc ? dwCount : 0;
}

namespace {
// One large page: a single fault brings it in (OsAllocateLarge), not one per 4 KiB.
constexpr uint32_t CHECK_WINDOW = uint32_t(2) << 20;

// The next dwCount bytes of `other` are those at pData (read a piece at a
// time into pBuf, SAME_PIECE bytes): a file that fails the read is not the
// same, whoever's the fault. Plain reads, here and below: a CCRCChkFile's
// own Read checks a whole payload.
bool ReadsSame(CFile& other, const uint8_t* pData, uint8_t* pBuf, uint32_t dwCount) {
    try {
        for (uint32_t dwDone = 0; dwDone < dwCount;) {
            const uint32_t dwPiece = std::min(CCRCChkFile::CCheck::SAME_PIECE, dwCount - dwDone);
            if (other.CFile::Read(pBuf, dwPiece) != dwPiece || memcmp(pData + dwDone, pBuf, dwPiece) != 0)
                return false;
            dwDone += dwPiece;
        }
        return true;
    } catch (const CFileException&) {
        return false;
    }
}
}  // namespace

uint32_t CCRCChkFile::CheckPayload(CFile& file, uint32_t dwCount, SFound* pFound, CFile* pSame, bool* pbSame) {
    if (pbSame) *pbSame = pSame != nullptr;
    if (dwCount > UINT32_MAX - CRC_TRAILER_SIZE) return 0;
    const uint32_t dwWindow = std::min(CHECK_WINDOW, dwCount + CRC_TRAILER_SIZE);
    const size_t nBlock = size_t(dwWindow) + (pSame ? CCheck::SAME_PIECE : 0);
    uint8_t* const pWindow = static_cast<uint8_t*>(OsAllocateLarge(nBlock));
    if (!pWindow) throw std::bad_alloc();
    uint8_t* const pOther = pSame ? pWindow + dwWindow : nullptr;
    CCheck check(dwCount, pSame);
    try {
        // The payload, then the trailer, which may share the last window.
        while (const uint32_t dwLeft = check.Left()) {
            const uint32_t dwWant = std::min(dwWindow, dwLeft);
            check.Take(pWindow, file.CFile::Read(pWindow, dwWant), dwWant, pOther);
        }
    } catch (const CFileException& e) {
        check.Failed(e);
    }
    OsFreeLarge(pWindow, nBlock);
    return check.Result(pFound, pbSame);
}

bool CCRCChkFile::CCheck::Take(const uint8_t* p, uint32_t dwGot, uint32_t dwWanted, uint8_t* pOther) {
    if (m_bOver) return false;
    if (m_pSame && !ReadsSame(*m_pSame, p, pOther, dwGot)) {
        m_bSame = false;
        m_bOver = true;
        return false;
    }
    const uint32_t dwDone = m_found.dwGot;
    const uint32_t dwPayload = dwDone < m_dwCount ? std::min(dwGot, m_dwCount - dwDone) : 0;
    m_dwCrc = Crc32Update(m_dwCrc, p, dwPayload);
    for (uint32_t i = dwPayload; i < dwGot && m_dwTrailerGot < CRC_TRAILER_SIZE; ++i) m_abTrailer[m_dwTrailerGot++] = p[i];
    m_found.dwGot = dwDone + dwGot;
    m_bOver = dwGot < dwWanted || m_found.dwGot >= m_dwCount + CRC_TRAILER_SIZE;
    return !m_bOver;
}

void CCRCChkFile::CCheck::Failed(const CFileException& e) {
    // The device, not the bytes: the caller must not call it damage.
    m_found.dwError = e.m_lOsError ? e.m_lOsError : OS_ERROR_GEN_FAILURE;
    m_bOver = true;
}

uint32_t CCRCChkFile::CCheck::Result(SFound* pFound, bool* pbSame) const {
    SFound found = m_found;
    if (pbSame) *pbSame = m_pSame && m_bSame;
    if (m_pSame && !m_bSame) {
        if (pFound) *pFound = found;
        return 0;
    }
    const bool bWhole = !found.dwError && found.dwGot == m_dwCount + CRC_TRAILER_SIZE;
    if (bWhole) found.dwCrc = m_dwCrc;
    if (m_dwTrailerGot == CRC_TRAILER_SIZE) found.dwTrailer = DecodeCrcTrailer(m_abTrailer);
    if (pFound) *pFound = found;
    return bWhole && DecodeCrcTrailer(m_abTrailer) == m_dwCrc ? m_dwCount : 0;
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
