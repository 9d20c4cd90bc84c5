#include "datafile/ListFile.h"

#include <new>

#include "datafile/CRCChkFile.h"
#include "log/Logger.h"
#include "platform/OsFile.h"
#include "platform/OsMemory.h"
#include "platform/OsSystem.h"

namespace {
// A payload whose file, trailer included, is 4 GiB or more: its length does
// not fit the 32-bit counts the loaders use, and only a prefix would be read.
constexpr uint64_t TOO_BIG_PAYLOAD = (uint64_t(1) << 32) - CRC_TRAILER_SIZE;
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

void CListAttempts::Failed(uint32_t dwError) {
    m_bAgain = IsHeld(dwError);
    if (dwError == OS_ERROR_UNEXP_NET_ERR && !m_bReopened) m_bAgain = m_bReopened = true;
}

void CListAttempts::Mismatched(const SListLook& look) {
    // Two reads 100 ms apart agree also while a writer stands still
    // half-way; only a file nobody has written for the whole budget is
    // given up on when it reads the same again.
    m_bAgain = !(m_bLooked && look == m_lastLook) || IsRecentWrite(look.nAgeMs);
    m_lastLook = look;
    m_bLooked = true;
}

bool CListAttempts::IsHeld(uint32_t dwError) {
    return dwError == OS_ERROR_SHARING_VIOLATION || dwError == OS_ERROR_LOCK_VIOLATION;
}

const char* ListErrorText(uint32_t dwError) {
    switch (dwError) {
        case OS_ERROR_FILE_NOT_FOUND: return "no such file";
        case OS_ERROR_PATH_NOT_FOUND: return "no such folder";
        case OS_ERROR_ACCESS_DENIED: return "access denied";
        case OS_ERROR_SHARING_VIOLATION:
        case OS_ERROR_LOCK_VIOLATION: return "held by another process";
        case OS_ERROR_DISK_FULL: return "no room on the disk";
        case OS_ERROR_BAD_FILE_TYPE: return "not a plain file (a pipe, socket or device)";
        case OS_ERROR_IO_DEVICE: return "device error";
        case OS_ERROR_REPARSE_POINT_ENCOUNTERED: return "a link or reparse point stands at the name";
        case OS_ERROR_UNEXP_NET_ERR: return "network file handle gone stale";
        case OS_ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
        case OS_ERROR_FILE_TOO_LARGE: return "too large";
        case OS_ERROR_TOO_MANY_OPEN_FILES: return "too many open files";
        default: return "refused";
    }
}

void LogListRefusal(const std::string& strPath, const SListRead& read) {
    if (read.bOpened || read.nResult || read.dwError == OS_ERROR_FILE_NOT_FOUND ||
        read.dwError == OS_ERROR_PATH_NOT_FOUND)
        return;
    LOG_PRINT(Warning, "List %s not read: %s, LastError:%u", strPath.c_str(), ListErrorText(read.dwError),
              read.dwError);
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
    } catch (const CFileException& e) {  // the handle went bad under us: not the file's bytes
        read.bOpened = false;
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
    uint8_t* pData = nullptr;
    try {
        pData = image.Allocate(read.dwLength);
    } catch (const std::bad_alloc&) {  // named here: the extension list's reader logs nothing of its own
        LOG_PRINT(Warning, "List %s not read: %s, LastError:%u", strPath.c_str(),
                  ListErrorText(OS_ERROR_NOT_ENOUGH_MEMORY), OS_ERROR_NOT_ENOUGH_MEMORY);
        throw;
    }
    CCRCChkFile::SFound found;
    read.dwRead = file.ReadWithTrailer(pData, read.dwLength, &found);
    if (read.dwRead == read.dwLength && !found.dwError) {  // an empty payload reads as 0 bytes, as asked
        read.nResult = 1;
    } else if (found.dwError) {
        // The device failed, not the bytes: judged as a failed open is
        // (held, stale or lasting), never as a torn or damaged list.
        read.dwRead = 0;
        read.bOpened = false;
        read.dwError = found.dwError;
    } else {
        read.dwError = OsGetLastError();
        read.bMismatched = true;
    }
    read.look.nLength = nLength;
    read.look.nStamp = file.GetLastWriteStamp();
    read.look.nAgeMs = CFile::GetLastWriteAgeMs(read.look.nStamp);
    read.look.dwGot = found.dwGot;
    read.look.dwCrc = found.dwCrc;
    if (found.dwGot == read.dwLength + CRC_TRAILER_SIZE) read.look.dwTrailer = DecodeCrcTrailer(pData + read.dwLength);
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
    LogListRefusal(strPath, read);
    return read;
}
