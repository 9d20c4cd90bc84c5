#include "datafile/ListFile.h"

#include <algorithm>
#include <cstring>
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

void JudgeCheck(const CCRCChkFile::SFound& found, SListRead& read) {
    if (read.dwRead == read.dwLength && !found.dwError) {  // an empty payload checks as 0 bytes, as asked
        read.result = EListResult::Checked;
    } else if (found.dwError) {
        // The device failed, not the bytes: judged as a failed open is
        // (held, stale or lasting), never as a torn or damaged list.
        read.dwRead = 0;
        read.result = CListAttempts::IsHeld(found.dwError) ? EListResult::Held : EListResult::DeviceError;
        read.dwError = found.dwError;
    } else {
        read.dwRead = 0;
        read.dwError = OsGetLastError();
        read.result = EListResult::Damaged;
    }
}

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

void LogNoMemory(const std::string& strPath) {
    LOG_PRINT(Warning, "List %s not read: %s, LastError:%u", strPath.c_str(), ListErrorText(OS_ERROR_NOT_ENOUGH_MEMORY),
              OS_ERROR_NOT_ENOUGH_MEMORY);
}

void LogListRefusal(const std::string& strPath, const SListRead& read) {
    if (ReachedBytes(read.result) || read.dwError == OS_ERROR_FILE_NOT_FOUND || read.dwError == OS_ERROR_PATH_NOT_FOUND)
        return;
    LOG_PRINT(Warning, "List %s not read: %s, LastError:%u", strPath.c_str(), ListErrorText(read.dwError),
              read.dwError);
}

CCheckedList::CCheckedList() = default;
CCheckedList::~CCheckedList() = default;

CFile& CCheckedList::GetFile() { return m_pCopy ? m_pCopy->GetFile() : static_cast<CFile&>(m_file); }

void CCheckedList::HoldCopy(std::unique_ptr<COsFileCopy> pCopy) {
    m_file.Close();
    m_pCopy = std::move(pCopy);
}

void CCheckedList::SetRead(const SListRead& read, EListFrom from) {
    m_nDecoded = NOT_DECODED;
    m_read = read;
    m_bRead = true;
    m_from = from;
    if (read.result != EListResult::Checked) {
        try {
            m_file.Close();
        } catch (...) {  // nothing was written through it: a failed close loses nothing
        }
        m_pCopy.reset();
    }
}

void CCheckedList::Unload() {
    try {
        m_file.Close();
    } catch (...) {  // read only: a failed close loses nothing
    }
    m_pCopy.reset();
    m_bRead = false;
    m_read = SListRead();
    m_from = EListFrom::Nothing;
    m_nDecoded = NOT_DECODED;
}

CListWindow::CListWindow(CCheckedList& list) : m_pFile(&list.GetFile()), m_dwLength(list.GetSize()) {
    m_pFile->Seek(0, CFile::begin);
    Allocate();
    try {
        ReadInto(0);
    } catch (...) {
        OsFreeLarge(m_pBlock, m_dwCapacity);
        throw;
    }
}

CListWindow::CListWindow(CFile& file, uint32_t dwLength, CFile* pSame)
    : m_pFile(&file), m_dwLength(dwLength), m_pCheck(std::make_unique<CCRCChkFile::CCheck>(dwLength, pSame)),
      m_pSame(pSame) {
    Allocate();
    ReadInto(0);  // raises nothing: a checking window's reads are the check's
}

void CListWindow::Allocate() {
    m_dwCapacity = std::min(WINDOW_BYTES, std::max<uint32_t>(m_dwLength, 1));
    m_pBlock = static_cast<uint8_t*>(OsAllocateLarge(m_dwCapacity));
    if (m_pBlock && m_pSame) {
        m_pOther = static_cast<uint8_t*>(OsAllocateLarge(CCRCChkFile::CCheck::SAME_PIECE));
        if (!m_pOther) {
            OsFreeLarge(m_pBlock, m_dwCapacity);
            m_pBlock = nullptr;
        }
    }
    if (!m_pBlock) {
        if (!m_pCheck) LogNoMemory(m_pFile->GetFilePath());  // a check's window is named by the check's caller
        throw std::bad_alloc();
    }
}

uint32_t CListWindow::ReadChecked(uint8_t* p, uint32_t dwWant) {
    CCRCChkFile::CCheck& check = *m_pCheck;
    dwWant = std::min(dwWant, check.Left());
    if (dwWant == 0) return 0;
    uint32_t dwGot = 0;
    try {
        // A plain read: a CCRCChkFile's own Read checks a whole payload.
        dwGot = m_pFile->CFile::Read(p, dwWant);
    } catch (const CFileException& e) {
        check.Failed(e);
        return 0;
    }
    check.Take(p, dwGot, dwWant, m_pOther);
    return check.Differs() ? 0 : dwGot;  // differing, they are not the bytes the check is about
}

uint32_t CListWindow::Finish(CCRCChkFile::SFound* pFound, bool* pbSame) {
    while (const uint32_t dwLeft = m_pCheck->Left()) ReadChecked(m_pBlock, std::min(m_dwCapacity, dwLeft));
    m_pReader = std::make_unique<CByteReader>(m_pBlock, 0);
    m_pReader->NoteStopsIn(m_pStop);
    return m_pCheck->Result(pFound, pbSame);
}

CListWindow::CListWindow(const uint8_t* pData, uint32_t dwSize)
    : m_pFile(nullptr), m_dwLength(dwSize), m_dwFilled(dwSize), m_pReader(std::make_unique<CByteReader>(pData, dwSize)) {}

CListWindow::~CListWindow() {
    if (m_pBlock) OsFreeLarge(m_pBlock, m_dwCapacity);
    if (m_pOther) OsFreeLarge(m_pOther, CCRCChkFile::CCheck::SAME_PIECE);
}

void CListWindow::NoteStopsIn(SListStop* pStop) {
    m_pStop = pStop;
    m_pReader->NoteStopsIn(pStop);
}

void ReportRecordStop(CListWindow& win, SListStop& stop, uint32_t dwCount, uint32_t dwRecord, uint32_t dwStart,
                      CListReporter& reporter) {
    CByteReader& reader = win.Reader();
    stop.dwCount = dwCount;
    stop.dwRecord = dwRecord;
    stop.dwRecordStart = win.PayloadOffset(dwStart);
    stop.bIdRead = reader.PeekU32At(dwStart, stop.dwId) == 0;
    if (stop.pszField) stop.dwOffset = win.PayloadOffset(stop.dwOffset);
    reporter.Stopped(stop);
}

void CListWindow::ReadInto(uint32_t dwKept) {
    CFile& file = *m_pFile;
    const uint32_t dwWant = std::min(m_dwCapacity - dwKept, m_dwLength - m_dwFilled);
    uint32_t dwGot = 0;
    if (m_pCheck) {
        // From where the last read ended, as the check reads: no seek.
        dwGot = ReadChecked(m_pBlock + dwKept, dwWant);
        if (dwGot < dwWant) m_dwLength = m_dwFilled + dwGot;
        m_dwFilled += dwGot;
        m_pReader = std::make_unique<CByteReader>(m_pBlock, dwKept + dwGot);
        m_pReader->NoteStopsIn(m_pStop);
        return;
    }
    // A read refused as held is tried again, as the check's was; a device
    // that fails after the check is named, never called damage.
    std::unique_ptr<CFileException> pFailed;
    for (CListAttempts attempts; dwWant && attempts.Next();) {
        try {
            file.Seek(int64_t(m_dwFilled), CFile::begin);
            // A plain read: a CCRCChkFile's own Read checks a whole payload.
            dwGot = file.CFile::Read(m_pBlock + dwKept, dwWant);
            attempts.Succeeded();
            pFailed.reset();
        } catch (const CFileException& e) {
            attempts.Failed(e.m_lOsError);
            pFailed.reset(new CFileException(e));
        }
    }
    if (pFailed) {
        LOG_PRINT(Warning, "List %s not read: %s, LastError:%u", file.GetFilePath().c_str(),
                  ListErrorText(pFailed->m_lOsError), pFailed->m_lOsError);
        throw CFileException(*pFailed);
    }
    // Shorter than it checked: the payload ends here for every record.
    if (dwGot < dwWant) m_dwLength = m_dwFilled + dwGot;
    m_dwFilled += dwGot;
    m_pReader = std::make_unique<CByteReader>(m_pBlock, dwKept + dwGot);
    m_pReader->NoteStopsIn(m_pStop);
}

bool CListWindow::More(uint32_t dwKeep) {
    if (m_dwFilled >= m_dwLength) return false;
    const uint32_t dwKept = m_pReader->GetSize() - dwKeep;
    if (dwKept == m_dwCapacity) {
        // One record fills the window: a window twice the size, never more
        // than what is left of the payload.
        const uint32_t dwGrown = uint32_t(std::min<uint64_t>(uint64_t(m_dwCapacity) * 2, uint64_t(dwKept) + (m_dwLength - m_dwFilled)));
        uint8_t* const pGrown = static_cast<uint8_t*>(OsAllocateLarge(dwGrown));
        if (!pGrown) throw std::bad_alloc();
        memcpy(pGrown, m_pBlock + dwKeep, dwKept);
        OsFreeLarge(m_pBlock, m_dwCapacity);
        m_pBlock = pGrown;
        m_dwCapacity = dwGrown;
    } else if (dwKept) {
        memmove(m_pBlock, m_pBlock + dwKeep, dwKept);
    }
    ReadInto(dwKept);
    return true;
}

bool OpenListFile(const std::string& strPath, EListOpen open, CCRCChkFile& file, SListRead& read) {
    const int nOpened = open == EListOpen::Exclusive
                            ? file.Open(strPath.c_str(), CFile::modeRead | CFile::shareExclusive, nullptr)
                            : file.OpenOnce(strPath.c_str(), CFile::modeRead | CFile::shareDenyWrite);
    if (!nOpened) {
        read.dwError = OsGetLastError();
        read.result = CListAttempts::IsHeld(read.dwError) ? EListResult::Held : EListResult::NotOpened;
        return false;
    }
    read.result = EListResult::Unread;
    uint64_t nLength = 0;
    try {
        nLength = file.GetLength();
    } catch (const CFileException& e) {  // the handle went bad under us: not the file's bytes
        read.dwError = e.m_lOsError;
        read.result = CListAttempts::IsHeld(read.dwError) ? EListResult::Held : EListResult::NotOpened;
        return false;
    }
    read.dwLength = uint32_t(nLength);
    read.look.nLength = nLength;
    read.look.nStamp = file.GetLastWriteStamp();
    read.look.nAgeMs = CFile::GetLastWriteAgeMs(read.look.nStamp);
    if (nLength >= TOO_BIG_PAYLOAD) {
        OsSetLastError(OS_ERROR_FILE_TOO_LARGE);
        read.dwError = OS_ERROR_FILE_TOO_LARGE;
        return false;  // Unread
    }
    return true;
}

uint32_t CheckAndDecode(CFile& file, uint32_t dwCount, CCRCChkFile::SFound* pFound, CFile* pSame, bool* pbSame,
                        IListDecode* pDecode, int& nDecoded) {
    nDecoded = CCheckedList::NOT_DECODED;
    if (!pDecode || dwCount > UINT32_MAX - CRC_TRAILER_SIZE)
        return CCRCChkFile::CheckPayload(file, dwCount, pFound, pSame, pbSame);
    CListWindow win(file, dwCount, pSame);
    try {
        nDecoded = pDecode->Decode(win);
    } catch (const std::bad_alloc&) {  // the decode's own memory: told to the loader, the check goes on
        nDecoded = CCheckedList::DECODE_RAISED;
    }
    return win.Finish(pFound, pbSame);
}

SListRead ReadListOnce(const std::string& strPath, EListOpen open, CCheckedList& list, EListFrom from,
                       IListDecode* pDecode) {
    list.Unload();  // a list used for an earlier file holds nothing of this one
    SListRead read;
    CCRCChkFile& file = list.OwnFile();
    if (!OpenListFile(strPath, open, file, read)) {
        list.SetRead(read, from);
        return read;
    }
    CCRCChkFile::SFound found;
    int nDecoded = CCheckedList::NOT_DECODED;
    try {
        read.dwRead = CheckAndDecode(file, read.dwLength, &found, nullptr, nullptr, pDecode, nDecoded);
    } catch (const std::bad_alloc&) {  // named here: the extension list's reader logs nothing of its own
        LogNoMemory(strPath);
        list.Unload();
        throw;
    }
    JudgeCheck(found, read);
    read.look.dwGot = found.dwGot;
    read.look.dwCrc = found.dwCrc;
    read.look.dwTrailer = found.dwTrailer;
    list.SetRead(read, from);
    list.SetDecoded(nDecoded);
    return read;
}

SListRead ReadListFile(const std::string& strPath, EListSource source, CCheckedList& list, IListDecode* pDecode) {
    SListRead read;
    const EListFrom from = source == EListSource::DataFile ? EListFrom::List : EListFrom::KeptCopy;
    for (CListAttempts attempts; attempts.Next();) {
        read = ReadListOnce(strPath, EListOpen::Exclusive, list, from, pDecode);
        switch (read.result) {
            case EListResult::Checked: attempts.Succeeded(); break;
            case EListResult::Damaged:
                if (source == EListSource::DataFile) attempts.Mismatched(read.look);
                break;
            case EListResult::NotOpened:
            case EListResult::Held:
            case EListResult::DeviceError:
            case EListResult::Unread: attempts.Failed(read.dwError); break;
        }
    }
    LogListRefusal(strPath, read);
    return read;
}
