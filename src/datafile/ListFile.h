// Reading a list file whole, checked against its CRC trailer, and the one
// rule for trying again.
//
// Several hosts load at once, and the client view program rewrites its lists
// whenever it likes; both open the files with no sharing. Two troubles clear
// by themselves: a file another process holds (a sharing or lock violation,
// on an open or in the middle of a read), and a read torn by a writer that
// is at work. Those are tried again, LIST_FILE_ATTEMPTS attempts in all, with
// a pause of LIST_FILE_PAUSE_MS before each new one. A writer at work may
// stand still for a while half-way (a download, a busy disk, a scanner): a
// file that does not check is damaged for good only when it reads the same
// twice and nobody has written it for longer than the whole budget. A stale
// network handle is opened afresh once. Everything else lasts (a missing
// file, access denied, no room, a read-only file system, a device error, a
// directory, pipe or socket at the name, damaged bytes) and ends the
// attempts at once, with no pause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datafile/ByteReader.h"
#include "datafile/CRCChkFile.h"
#include "datafile/ListReport.h"
#include "platform/OsFile.h"

constexpr int LIST_FILE_ATTEMPTS = 31;
constexpr uint32_t LIST_FILE_PAUSE_MS = 100;
// A file written within this span is a writer's, however still it stands.
constexpr int64_t LIST_FILE_QUIET_MS = int64_t(LIST_FILE_ATTEMPTS) * LIST_FILE_PAUSE_MS;

// How a list file looked to a read. One that did not check because a writer
// tore it looks different at the next attempt, or was written lately; the
// same look twice running, with no write for longer than the budget, is
// damage, which no waiting mends.
struct SListLook {
    uint64_t nLength = 0;    // the payload length the file had
    uint64_t nStamp = 0;     // its last-write stamp
    uint32_t dwGot = 0;      // the bytes the read got, trailer included
    uint32_t dwCrc = 0;      // of the payload, when the read got it whole
    uint32_t dwTrailer = 0;  // the trailer it got, when it got it
    int64_t nAgeMs = INT64_MAX;  // since its last write, when it was read; not part of the look

    bool operator==(const SListLook& other) const {
        return nLength == other.nLength && nStamp == other.nStamp && dwGot == other.dwGot && dwCrc == other.dwCrc &&
               dwTrailer == other.dwTrailer;
    }
};

// The attempts at one list file. Each attempt that does not succeed says
// why, and Next decides whether another is due:
//
//     for (CListAttempts attempts; attempts.Next();) { ... attempts.Failed(dwError); ... }
class CListAttempts {
public:
    // True when an attempt is due: the first at once; another, after the
    // pause, only when the last one was held or torn and the budget lasts.
    bool Next();
    // The attempt succeeded: no more.
    void Succeeded() { m_bAgain = false; }
    // The system refused for dwError, on the open or in the middle of the
    // read: tried again when another process holds the file, and once when
    // a network handle went stale.
    void Failed(uint32_t dwError);
    // The bytes read do not check: tried again while the file changes
    // between attempts or was written within LIST_FILE_QUIET_MS, given up as
    // damage when it looks as it did before and has stood still longer.
    void Mismatched(const SListLook& look);

    static bool IsHeld(uint32_t dwError);
    // True when a writer may still be at work on a file last written this
    // long ago (a little ahead too: clocks of machines sharing a folder
    // differ).
    static bool IsRecentWrite(int64_t nAgeMs) { return nAgeMs <= LIST_FILE_QUIET_MS && nAgeMs >= -LIST_FILE_QUIET_MS; }

private:
    int m_nAttempts = 0;
    bool m_bAgain = false;
    bool m_bLooked = false;
    bool m_bReopened = false;  // the one fresh open a stale handle gets
    SListLook m_lastLook;
};

// What a system error code means to whoever reads the log: "access denied",
// "not a plain file (a pipe, socket or device)" and the like.
const char* ListErrorText(uint32_t dwError);

// What a read of a list file came to: the data-file layer's one result,
// which its reads, copies and checks carry and the loaders switch on.
enum class EListResult : uint8_t {
    Checked,      // read whole, and its trailer matched
    NotOpened,    // the system refused the open, or the handle went bad, for good (dwError: why)
    Held,         // another process held it, on the open or in the middle of the read (dwError)
    DeviceError,  // opened, but the device failed a read (dwError)
    // Opened, its bytes not checked: 4 GiB or more (OS_ERROR_FILE_TOO_LARGE),
    // or the attempts ended before a check.
    Unread,
    Damaged,      // opened and read, but short or not matching its trailer: torn by a writer, or damaged
};

// Whether the read got as far as the file's bytes: the loaders' log lines
// tell an open that failed from bytes that did not check.
inline bool ReachedBytes(EListResult result) {
    return result == EListResult::Checked || result == EListResult::Unread || result == EListResult::Damaged;
}

// What became of reading a list file: enough for the loader's log line, and
// for telling a torn read from a lasting failure.
struct SListRead {
    EListResult result = EListResult::NotOpened;
    uint32_t dwLength = 0;    // the payload length asked for (its low 32 bits when too big)
    uint32_t dwRead = 0;      // what the checked read gave
    uint32_t dwError = 0;     // the system's code right after the failure
    SListLook look;           // how the file looked to the read, once opened
};

// Where a checked list's bytes are read from.
enum class EListFrom : uint8_t {
    Nothing,    // no read checked
    List,       // the list file itself, read in place
    KeptCopy,   // a working copy that already held the list's bytes, kept as it stands
    FreshCopy,  // a working copy made by this read (placed under its name, or not when that was refused)
};

class CListWindow;

// A loader's decode of a list, handed to the list's check so that one pass
// over the file both checks and decodes it. It may run once for each check
// made (a list that tears, or a copy that differs, is checked again): what
// its last run built is what the loader keeps, or drops, once the read is
// over (CCheckedList::GetDecoded).
class IListDecode {
public:
    // 0 when the records decoded, -1 when not. Raises std::bad_alloc.
    virtual int Decode(CListWindow& win) = 0;

protected:
    ~IListDecode() = default;
};

// A list file's payload, checked against its trailer and held as an open
// file that no cooperating writer changes while it is held: the bytes the
// check saw are the bytes read next, a window at a time (CListWindow), never
// whole in memory. It also keeps what its last read came to, so that a
// caller can hand a read on instead of making it again.
class CCheckedList {
public:
    CCheckedList();
    ~CCheckedList();
    CCheckedList(const CCheckedList&) = delete;
    CCheckedList& operator=(const CCheckedList&) = delete;

    bool IsChecked() const { return m_bRead && m_read.result == EListResult::Checked; }
    // Whether a read was made since the last Unload, and what it came to.
    bool HasRead() const { return m_bRead; }
    const SListRead& GetRead() const { return m_read; }
    uint32_t GetSize() const { return IsChecked() ? m_read.dwLength : 0; }  // the payload, without the trailer
    EListFrom GetFrom() const { return IsChecked() ? m_from : EListFrom::Nothing; }
    // The checked file, its position undefined (CListWindow starts it afresh).
    CFile& GetFile();

    // For the data-file layer's reads: the file a read opens, held from
    // here; the copy a read made, held from here.
    CCRCChkFile& OwnFile() { return m_file; }
    void HoldCopy(std::unique_ptr<COsFileCopy> pCopy);
    // What the read came to. A read that did not check lets its file go.
    void SetRead(const SListRead& read, EListFrom from);

    // The decode that ran in the check whose read the list holds:
    // IListDecode::Decode's result, DECODE_RAISED when it ran out of memory,
    // NOT_DECODED when none ran (the caller decodes the list itself).
    static constexpr int NOT_DECODED = 1;
    static constexpr int DECODE_RAISED = 2;
    int GetDecoded() const { return m_nDecoded; }
    // Called right after SetRead, which forgets the last one.
    void SetDecoded(int nDecoded) { m_nDecoded = nDecoded; }

    // Holds nothing read any more: the file is closed, a copy never placed gone.
    void Unload();

private:
    CCRCChkFile m_file;
    std::unique_ptr<COsFileCopy> m_pCopy;
    EListFrom m_from = EListFrom::Nothing;
    bool m_bRead = false;
    SListRead m_read;
    int m_nDecoded = NOT_DECODED;
};

// A checked list's payload, read front to back a window at a time: no
// buffer grows with the list, only with its longest record. A record that
// does not fit in what the window holds is tried again on a fuller one:
//
//     CListWindow win(list);
//     ForEachRecord(win, dwCount, [&](CByteReader& reader, uint32_t i) { return Decode(reader, info); });
//
// A payload already in memory is one window that never moves on.
class CListWindow {
public:
    static constexpr uint32_t WINDOW_BYTES = uint32_t(2) << 20;

    // Reads from the payload's start. Raises std::bad_alloc and, when the
    // system fails a read, CFileException.
    explicit CListWindow(CCheckedList& list);
    // The dwSize bytes at pData, which outlive the window.
    CListWindow(const uint8_t* pData, uint32_t dwSize);
    // The dwLength payload bytes of `file` from its position, checked as
    // they are read (CCRCChkFile::CCheck; against pSame too, when given),
    // with no read of its own: one pass over the file both checks and
    // decodes it. A read that fails, comes short or differs from pSame's
    // ends the payload there. Finish reads the rest and tells the check's
    // result. Raises std::bad_alloc.
    CListWindow(CFile& file, uint32_t dwLength, CFile* pSame);
    ~CListWindow();
    CListWindow(const CListWindow&) = delete;
    CListWindow& operator=(const CListWindow&) = delete;

    // The bytes the window holds, its cursor at the first not yet used.
    CByteReader& Reader() { return *m_pReader; }
    // The payload's bytes from the reader's cursor to its end, read or not.
    uint32_t Remaining() const { return m_pReader->GetRemaining() + (m_dwLength - m_dwFilled); }
    // The payload offset of the reader's offset dwOffset.
    uint32_t PayloadOffset(uint32_t dwOffset) const { return m_dwFilled - m_pReader->GetSize() + dwOffset; }
    // Moves the window on, keeping the bytes from dwKeep (an offset of the
    // reader) and reading more after them; the reader then starts at those
    // bytes. False, with nothing changed, when the payload has no more.
    bool More(uint32_t dwKeep);
    // Where the readers of this window note a record's stop (ListReport.h);
    // nullptr: nowhere.
    void NoteStopsIn(SListStop* pStop);
    // A checking window's check, once its decode is done: what the decode
    // left of the payload and the trailer read, and CCRCChkFile::CheckPayload's
    // result and findings. The window's bytes are gone after it.
    uint32_t Finish(CCRCChkFile::SFound* pFound, bool* pbSame);

private:
    void ReadInto(uint32_t dwKept);
    uint32_t ReadChecked(uint8_t* p, uint32_t dwWant);
    void Allocate();

    CFile* m_pFile;           // nullptr: the payload is in memory
    uint32_t m_dwLength;      // the payload's
    uint32_t m_dwFilled = 0;  // payload bytes read so far
    uint8_t* m_pBlock = nullptr;
    uint32_t m_dwCapacity = 0;
    std::unique_ptr<CByteReader> m_pReader;
    SListStop* m_pStop = nullptr;
    std::unique_ptr<CCRCChkFile::CCheck> m_pCheck;  // a checking window's
    CFile* m_pSame = nullptr;
    uint8_t* m_pOther = nullptr;  // SAME_PIECE bytes of m_pSame's, for a checking window against one
};

// Has a window's readers note their stops in `stop` while it lives;
// nothing for a null stop (the load's).
class CStopNoteScope {
public:
    CStopNoteScope(CListWindow& win, SListStop* pStop) : m_pWin(pStop ? &win : nullptr) {
        if (pStop) win.NoteStopsIn(pStop);
    }
    ~CStopNoteScope() {
        if (m_pWin) m_pWin->NoteStopsIn(nullptr);
    }
    CStopNoteScope(const CStopNoteScope&) = delete;
    CStopNoteScope& operator=(const CStopNoteScope&) = delete;

private:
    CListWindow* m_pWin;
};

// Tells pReporter where a window's record dwRecord of dwCount, starting at
// its reader's dwStart, stopped for good, as `stop` noted it.
void ReportRecordStop(CListWindow& win, SListStop& stop, uint32_t dwCount, uint32_t dwRecord, uint32_t dwStart,
                      CListReporter& reporter);

// Runs fnRecord(reader, i) for the records 0..dwCount-1 of a window's list,
// each from where the last one ended: 0 when every one gave 0, -1 at the
// first that fails with the whole rest of the payload before it, told to
// pReporter when there is one (the field it names is the one a record's
// Decode or Skip stopped at). fnRecord must leave nothing behind when it
// fails: it may run again on the same record once the window holds more.
template <class TFn>
int ForEachRecord(CListWindow& win, uint32_t dwCount, TFn&& fnRecord, CListReporter* pReporter = nullptr) {
    SListStop stop;
    const CStopNoteScope noting(win, pReporter ? &stop : nullptr);
    for (uint32_t i = 0; i < dwCount; ++i) {
        for (;;) {
            const uint32_t dwStart = win.Reader().GetOffset();
            if (fnRecord(win.Reader(), i) == 0) break;
            if (!win.More(dwStart)) {
                if (pReporter) ReportRecordStop(win, stop, dwCount, i, dwStart, *pReporter);
                return -1;
            }
        }
    }
    return 0;
}

// How a list file is opened for reading.
enum class EListOpen {
    Exclusive,         // no sharing; a refused open is tried once more after the attributes are reset
    ShareWithReaders,  // to copy it: readers may share, its writer may not; its attributes are not ours
};

// Who may change a list file while it is read.
enum class EListSource {
    DataFile,   // the client view's own list, rewritten in place: a read can be torn
    RightFile,  // a working copy, only ever replaced whole: a mismatch is damage at once
};

// Opens a list file as `open` says and looks at it (its payload length and
// last write, in read). False, with read saying why, when it did not open,
// its handle went bad, or it holds 4 GiB or more (OS_ERROR_FILE_TOO_LARGE).
bool OpenListFile(const std::string& strPath, EListOpen open, CCRCChkFile& file, SListRead& read);

// Checks dwCount payload bytes of `file` from its position as
// CCRCChkFile::CheckPayload does, and, given pDecode, decodes them in the
// same pass: nDecoded its result (CCheckedList::GetDecoded's values).
// Raises std::bad_alloc for its window only.
uint32_t CheckAndDecode(CFile& file, uint32_t dwCount, CCRCChkFile::SFound* pFound, CFile* pSame, bool* pbSame,
                        IListDecode* pDecode, int& nDecoded);

// One attempt: opens the file and checks its payload against its trailer,
// a window at a time, decoding it on the way through pDecode when given;
// `list` records the result and, when it checked, holds the file open
// (from: what the caller reads). A file of 4 GiB or more is refused unread
// (OS_ERROR_FILE_TOO_LARGE). Raises std::bad_alloc only.
SListRead ReadListOnce(const std::string& strPath, EListOpen open, CCheckedList& list,
                       EListFrom from = EListFrom::List, IListDecode* pDecode = nullptr);

// Reads a list file with no sharing, within the attempts above: waiting while
// another process holds it and, for a data file, while a writer is changing
// it. When it ends on the system's refusal (other than a missing file, which
// the loaders tell), one Warning line names the file and the reason. Raises
// std::bad_alloc only. pDecode: as ReadListOnce's, each attempt.
SListRead ReadListFile(const std::string& strPath, EListSource source, CCheckedList& list,
                       IListDecode* pDecode = nullptr);

// What a checked read (CCRCChkFile::CheckPayload, its result in
// read.dwRead) came to: checked, a device's failure, or bytes that do not
// check (short, torn or damaged).
void JudgeCheck(const CCRCChkFile::SFound& found, SListRead& read);

// The Warning line of a read that ended on the system's refusal, for a
// caller that ran the attempts itself; nothing for a read that opened and
// got its bytes, or a missing file.
void LogListRefusal(const std::string& strPath, const SListRead& read);
// The Warning line of a list that could not be read for want of memory.
void LogNoMemory(const std::string& strPath);
