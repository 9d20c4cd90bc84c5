#include "datafile/ListFile.h"

#include <new>

#include "datafile/CRCChkFile.h"
#include "platform/OsFile.h"
#include "platform/OsMemory.h"
#include "platform/OsSystem.h"

namespace {
// A payload whose file, trailer included, is 4 GiB or more: its length does
// not fit the 32-bit counts the loaders use, and only a prefix would be read.
constexpr uint64_t TOO_BIG_PAYLOAD = (uint64_t(1) << 32) - 4;

uint32_t TrailerAt(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

bool CListAttempts::Next() {
    if (m_nAttempts > 0) {
        if (!m_bAgain || m_nAttempts >= LIST_FILE_ATTEMPTS) return false;
        OsSleep(LIST_FILE_PAUSE_MS);  // only before another attempt: after the last it would wait for nothing
    }
    ++m_nAttempts;
    m_bAgain = false;  // an attempt that says nothing is not tried again
    return true;
}

void CListAttempts::Mismatched(const SListLook& look) {
    m_bAgain = !(m_bLooked && look == m_lastLook);
    m_lastLook = look;
    m_bLooked = true;
}

bool CListAttempts::IsHeld(uint32_t dwError) {
    return dwError == OS_ERROR_SHARING_VIOLATION || dwError == OS_ERROR_LOCK_VIOLATION;
}

uint8_t* CListImage::Allocate(uint32_t dwSize) {
    m_bRead = false;
    m_dwSize = 0;
    const uint64_t nNeeded = uint64_t(dwSize) + 4;
    if (nNeeded > m_nCapacity || m_nDiscarded) {
        Release();  // the old buffer goes before the new one is asked for
        m_pData = static_cast<uint8_t*>(OsAllocateLarge(size_t(nNeeded)));
        if (!m_pData) throw std::bad_alloc();
        m_nCapacity = nNeeded;
    }
    m_dwSize = dwSize;
    return m_pData;
}

void CListImage::Release() {
    OsFreeLarge(m_pData, size_t(m_nCapacity));
    m_pData = nullptr;
    m_nCapacity = 0;
    m_nDiscarded = 0;
}

void CListImage::DiscardBefore(uint32_t dwOffset) {
    if (!m_pData || dwOffset > m_dwSize || dwOffset <= m_nDiscarded) return;
    const size_t nGone = OsDiscardLarge(m_pData, size_t(m_nCapacity), dwOffset);
    if (nGone > m_nDiscarded) m_nDiscarded = nGone;
}

SListRead ReadListOnce(const std::string& strPath, EListOpen open, CListImage& image) {
    image.Unload();  // an image used for an earlier list holds nothing of this one
    SListRead read;
    CCRCChkFile file;
    const int nOpened = open == EListOpen::Exclusive
                            ? file.Open(strPath.c_str(), CFile::modeRead | CFile::shareExclusive, nullptr)
                            : file.OpenOnce(strPath.c_str(), CFile::modeRead | CFile::shareDenyWrite);
    if (!nOpened) {
        read.dwError = OsGetLastError();
        image.SetRead(read);
        return read;
    }
    read.bOpened = true;
    uint64_t nLength = 0;
    try {
        nLength = file.GetLength();
    } catch (const CFileException& e) {  // the handle went bad under us
        read.dwError = e.m_lOsError;
        image.SetRead(read);
        return read;
    }
    read.dwLength = uint32_t(nLength);
    if (nLength >= TOO_BIG_PAYLOAD) {
        OsSetLastError(OS_ERROR_FILE_TOO_LARGE);
        read.dwError = OS_ERROR_FILE_TOO_LARGE;
        image.SetRead(read);
        return read;
    }
    uint8_t* pData = image.Allocate(read.dwLength);
    CCRCChkFile::SFound found;
    read.dwRead = file.ReadWithTrailer(pData, read.dwLength, &found);
    if (read.dwRead == read.dwLength) {  // an empty payload reads as 0 bytes, as asked
        read.nResult = 1;
    } else {
        read.dwError = OsGetLastError();
        read.bMismatched = true;
    }
    read.look.nLength = nLength;
    read.look.nStamp = file.GetLastWriteStamp();
    read.look.dwGot = found.dwGot;
    read.look.dwCrc = found.dwCrc;
    if (found.dwGot == read.dwLength + 4) read.look.dwTrailer = TrailerAt(pData + read.dwLength);
    image.SetRead(read);
    return read;
}

SListRead ReadListFile(const std::string& strPath, EListSource source, CListImage& image) {
    SListRead read;
    for (CListAttempts attempts; attempts.Next();) {
        read = ReadListOnce(strPath, EListOpen::Exclusive, image);
        if (read.nResult) {
            attempts.Succeeded();
        } else if (read.bMismatched) {
            if (source == EListSource::DataFile) attempts.Mismatched(read.look);
        } else {
            attempts.Failed(read.dwError);
        }
    }
    return read;
}
