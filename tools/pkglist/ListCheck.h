// Reading and judging one list file as pkglist verify does: the CRC trailer
// first, then a walk that names where a payload stops decoding, and the
// library's own reading as the verdict.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "ListWalk.h"
#include "datafile/ByteReader.h"
#include "datafile/VarLengthField.h"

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
    ECheckFault fault = ECheckFault::None;  // Disagreement: the walk and the library's decode differ, our fault
    bool bTrailerRight = false;  // the payload's CRC-32 is the one its trailer stores
    bool bGuessed = false;  // neither the caller nor the file name said which records
    EPkgList kind = EPkgList::Menu;
    std::string strPayload;
    SWalkResult walk;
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
    if (list.Decode(reader) != 0) throw std::logic_error("decode failed after a good walk");
    for (uint32_t i = 0; i < list.GetCount(); ++i) fn(list[i]);
}
