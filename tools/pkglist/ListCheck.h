// Reading and judging one list file as pkglist verify does: the CRC trailer
// first, then the library's own decode of the payload, which says where and
// why it stopped (ListReport.h), and the library's own file read.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "datafile/ByteReader.h"
#include "datafile/PkgLists.h"
#include "datafile/VarLengthField.h"

// What the list holds: "package" or "extension" (records).
const char* RecordKindName(EPkgList list);

// One diagnosis line, printf-style, cut at 511 characters.
// MinGW's "printf" attribute checks against the system's own printf, which
// lacks %zu; the tools are built with the toolchain's standard one.
#ifdef __MINGW_PRINTF_FORMAT
#define PKGLIST_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define PKGLIST_PRINTF_FORMAT printf
#endif
std::string Format(const char* pszFormat, ...) __attribute__((format(PKGLIST_PRINTF_FORMAT, 1, 2)));

// What the library's decode made of a payload.
struct SDecoded {
    bool bOk = false;
    std::string strProblem;     // where and why it stopped, one line, when !bOk
    bool bStopTold = false;     // the decode told where it stopped (always, unless the library errs)
    uint32_t dwCount = 0;       // the count word, when it could be read
    uint32_t dwEnd = 0;         // payload offset after the last record, when bOk
    uint32_t dwDuplicates = 0;  // ids seen more than once (the loader keeps the last)
};

// Decodes a payload as the load does, told where it stops. Raises
// std::bad_alloc only.
SDecoded DecodePayload(const std::string& strPayload, EPkgList list);

// The lists as the command line names them: "menu", "store" or "ext".
const char* KindText(EPkgList list);
std::optional<EPkgList> ParseKind(const std::string& str);
// The kind that a list file's name says, if it is one of the usual names or
// its working copy ("..._").
std::optional<EPkgList> KindFromFileName(const std::string& strPath);

// Reads a whole file. false with the system's reason ("No such file or
// directory", "Permission denied", "Is a directory") when it cannot.
bool ReadWholeFile(const std::string& strPath, std::string& strBytes, std::string& strReason);

// What kept a file from passing: one the system would not let us read is no
// verdict on its content, and verify answers it apart from a damaged one.
enum class ECheckFault { None, Unreadable, Damaged, Disagreement };

struct SChecked {
    bool bOk = false;
    // Disagreement: the library's decode stopped without saying where, or
    // its file read refuses what its decode accepts: our fault.
    ECheckFault fault = ECheckFault::None;
    bool bTrailerRight = false;  // the payload's CRC-32 is the one its trailer stores
    bool bGuessed = false;  // neither the caller nor the file name said which records
    EPkgList kind = EPkgList::Menu;
    std::string strPayload;
    SDecoded decoded;
    std::string strProblem;  // one line, without the path, when !bOk
};

// Without a kind, the file name decides, else whichever record kind decodes
// (a package list when both do, as an empty list does). Prints nothing.
SChecked CheckFile(const std::string& strPath, std::optional<EPkgList> kindGiven);
// The same judgement of a file's bytes held in memory, payload and trailer;
// without a kind, whichever record kind decodes. The library's decoder of the
// payload is the verdict (CheckFile adds the library's own file read).
SChecked CheckImage(const std::string& strFile, std::optional<EPkgList> kind);

// Calls fn on each record of a payload that CheckFile accepted.
template <class TList, class TFn>
void ForEachDecoded(const std::string& strPayload, TFn fn) {
    CByteReader reader(reinterpret_cast<const uint8_t*>(strPayload.data()), uint32_t(strPayload.size()));
    TList list;
    if (list.Decode(reader) != 0) throw std::logic_error("decode failed after a good check");
    for (uint32_t i = 0; i < list.GetCount(); ++i) fn(list[i]);
}
