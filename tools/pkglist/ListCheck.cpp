/*
 * Judges a list file in verify's order: read the whole file, check the CRC-32 trailer against the
 * payload, decode the payload with the library's own record decoder, and finally repeat the
 * library's own file open and checked read. CheckFile does the reading and the last step, while
 * CheckImage does the trailer and decode on bytes in memory. DecodeAs turns a decode stop into one
 * line through StopText. Each result lands in an SChecked whose fault separates unreadable,
 * damaged and disagreement cases.
 */
#include "ListCheck.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "datafile/CRC32.h"
#include "datafile/CRCChkFile.h"
#include "datafile/ListReport.h"

namespace {
std::string Lower(std::string s) {
    // Casts to unsigned char first so bytes above 127 reach tolower as valid values.
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

uint32_t TrailerOf(const std::string& strFile) {
    // Reads the last CRC_TRAILER_SIZE bytes; callers must first make sure the file is at least
    // that long, as CheckImage does.
    return DecodeCrcTrailer(reinterpret_cast<const uint8_t*>(strFile.data() + strFile.size() - CRC_TRAILER_SIZE));
}

// What the library itself makes of the file: the loaders' own open, length,
// checked read and decode. 1 when it reads and decodes, else 0.
template <class TList>
int LibraryAccepts(const std::string& strPath) {
    CCRCChkFile file;
    // Any failure in open, length, read or decode gives 0, with no reason kept.
    if (!file.Open(strPath.c_str(), CFile::modeRead | CFile::shareExclusive)) return 0;
    const uint32_t dwLength = uint32_t(file.GetLength());
    std::vector<uint8_t> vecBuf(dwLength);
    // An empty file is refused, as is a short read.
    if (dwLength == 0 || file.Read(vecBuf.data(), dwLength) != dwLength) return 0;
    CByteReader reader(vecBuf.data(), dwLength);
    TList list;
    // Decode returns 0 on success; this turns that into the function's 1 or 0.
    return list.Decode(reader) == 0 ? 1 : 0;
}

// The stop the library's decode told, in verify's words.
std::string StopText(const SListStop& s, EPkgList list) {
    // Count-level stops have their own sentences; both field stops fall through to the shared
    // record sentence below.
    switch (s.why) {
        case EListStop::CountCut:
            return Format("payload of %u bytes is too short for the %u-byte record count", s.dwLeft, s.dwNeed);
        case EListStop::CountImplausible:
            return Format(
                "implausible record count %u: the %u bytes after it hold at most %u %s records of at least %u bytes",
                s.dwCount, s.dwLeft, s.dwLeft / s.dwNeed, RecordKindName(list), s.dwNeed);
        case EListStop::FieldCut:
        case EListStop::FieldLength: break;
    }
    const std::string strRecord =
        Format("record %u of %u (%s, starting at payload offset %u) cut short at offset %u in field %s", s.dwRecord + 1,
               s.dwCount, s.bIdRead ? Format("id %u", s.dwId).c_str() : "id unknown", s.dwRecordStart, s.dwOffset,
               s.pszField);
    if (s.why == EListStop::FieldLength)
        return strRecord + Format(": its length word says %u bytes, %u remain", s.dwNeed, s.dwLeft);
    // For an EFieldKind::Field stop the missing bytes are its length word, and the line says so.
    return strRecord + Format("%s: needs %u bytes, %u remain", s.kind == EFieldKind::Field ? " (length word)" : "",
                              s.dwNeed, s.dwLeft);
}

template <class T>
SDecoded DecodeAs(const std::string& strPayload, EPkgList list) {
    SDecoded d;
    CByteReader reader(reinterpret_cast<const uint8_t*>(strPayload.data()), uint32_t(strPayload.size()));
    CKeptStop told;
    TVarLengthField<T> records;
    // bStopTold needs exactly one report and a stop that names where it happened; anything else is
    // treated as the library failing to say where.
    if (records.Decode(reader, &told) != 0) {
        d.bStopTold = told.TimesTold() == 1 && (told.Stop().why == EListStop::CountCut ||
                                                told.Stop().why == EListStop::CountImplausible || told.Stop().pszField);
        d.strProblem =
            d.bStopTold ? StopText(told.Stop(), list) : "internal error: the library's decode stopped without saying where";
        // The count from the stop is kept even on failure.
        d.dwCount = told.Stop().dwCount;
        return d;
    }
    d.bOk = true;
    d.dwCount = records.GetCount();
    d.dwEnd = reader.GetOffset();
    std::set<uint32_t> setIds;
    // Counts each repeat of an id: ids 5, 7, 5, 5 give two duplicates.
    for (uint32_t i = 0; i < records.GetCount(); ++i)
        if (!setIds.insert(records[i].PkgId).second) ++d.dwDuplicates;
    return d;
}
}  // namespace

// Writes into a fixed 512-byte buffer; vsnprintf cuts longer output at 511 characters and always
// terminates it.
std::string Format(const char* pszFormat, ...) {
    char szLine[512];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(szLine, sizeof(szLine), pszFormat, args);
    va_end(args);
    return szLine;
}

const char* RecordKindName(EPkgList list) { return HoldsPackageRecords(list) ? "package" : "extension"; }

SDecoded DecodePayload(const std::string& strPayload, EPkgList list) {
    return HoldsPackageRecords(list) ? DecodeAs<CPackageInfo>(strPayload, list)
                                     : DecodeAs<CPackageExInfo>(strPayload, list);
}

const char* KindText(EPkgList list) {
    // Anything but Menu or Store reads "ext".
    return list == EPkgList::Menu ? "menu" : list == EPkgList::Store ? "store" : "ext";
}

std::optional<EPkgList> ParseKind(const std::string& str) {
    // Accepts "package" as well as "menu" for the menu list, while KindText gives back only
    // "menu".
    if (str == "menu" || str == "package") return EPkgList::Menu;
    if (str == "store") return EPkgList::Store;
    if (str == "ext") return EPkgList::Extension;
    return std::nullopt;
}

std::optional<EPkgList> KindFromFileName(const std::string& strPath) {
    // Takes the part after the last / or \; with neither, npos plus one is 0 and the whole path is
    // used. Trailing underscores of a working copy are removed before matching.
    std::string strName = Lower(strPath.substr(strPath.find_last_of("/\\") + 1));
    while (!strName.empty() && strName.back() == '_') strName.pop_back();
    // The ex.dat ending is tested first, so a name such as "menuex.dat" is an extension list even
    // though it contains "menu".
    if (strName.size() >= 6 && strName.compare(strName.size() - 6, 6, "ex.dat") == 0) return EPkgList::Extension;
    if (strName.find("store") != std::string::npos) return EPkgList::Store;
    if (strName.find("menu") != std::string::npos) return EPkgList::Menu;
    return std::nullopt;
}

bool ReadWholeFile(const std::string& strPath, std::string& strBytes, std::string& strReason) {
    std::error_code ec;
    // Some systems open a directory as a file and fail its first read; others
    // refuse the open with "Permission denied". Either way it is a directory.
    if (std::filesystem::is_directory(strPath, ec)) {
        strReason = strerror(EISDIR);
        return false;
    }
    // errno is cleared so that a failure that sets no errno reports EIO instead of a stale value.
    errno = 0;
    FILE* pFile = fopen(strPath.c_str(), "rb");
    if (!pFile) {
        strReason = strerror(errno ? errno : EIO);
        return false;
    }
    strBytes.clear();
    char aBuf[65536];
    size_t n;
    while ((n = fread(aBuf, 1, sizeof(aBuf), pFile)) > 0) strBytes.append(aBuf, n);
    // A read error is judged after the loop, since fread returning 0 alone cannot tell end of file
    // from error.
    const int nError = ferror(pFile) ? (errno ? errno : EIO) : 0;
    fclose(pFile);
    if (nError) strReason = strerror(nError);
    return nError == 0;
}

SChecked CheckImage(const std::string& strFile, std::optional<EPkgList> kind) {
    SChecked c;
    // Starts as Damaged so every early return below reports a damaged file; only the end clears
    // it.
    c.fault = ECheckFault::Damaged;
    if (strFile.size() < CRC_TRAILER_SIZE) {
        c.strProblem = Format("file of %zu bytes is too short for the %u-byte CRC trailer", strFile.size(),
                              unsigned(CRC_TRAILER_SIZE));
        return c;
    }
    const size_t nPayload = strFile.size() - CRC_TRAILER_SIZE;
    // The format's lengths are 32-bit, so a larger payload cannot be decoded.
    if (nPayload > 0xFFFFFFFFu) {
        c.strProblem = Format("payload of %zu bytes is beyond the 32-bit lengths of the format", nPayload);
        return c;
    }
    c.strPayload = strFile.substr(0, nPayload);
    const uint32_t dwStored = TrailerOf(strFile);
    const uint32_t dwComputed = Crc32(c.strPayload.data(), c.strPayload.size());
    c.bTrailerRight = dwStored == dwComputed;
    if (!c.bTrailerRight) {
        c.strProblem = Format("CRC trailer mismatch: stored 0x%08X, computed 0x%08X over %zu payload bytes", dwStored,
                              dwComputed, c.strPayload.size());
        return c;
    }
    if (kind) {
        c.kind = *kind;
        c.decoded = DecodePayload(c.strPayload, c.kind);
    } else {
        // With no kind, the package decode is tried first and kept when it succeeds, so a payload
        // both decode as is a package list; the extension decode is kept only if it alone
        // succeeds.
        c.bGuessed = true;
        c.decoded = DecodePayload(c.strPayload, EPkgList::Menu);
        if (!c.decoded.bOk) {
            SDecoded decodedEx = DecodePayload(c.strPayload, EPkgList::Extension);
            if (decodedEx.bOk) {
                c.kind = EPkgList::Extension;
                c.decoded = decodedEx;
            } else {
                // Both failed: the stop counts as told only if both decodes told it, the problem
                // holds both reasons, and kind stays Menu.
                c.decoded.bStopTold = c.decoded.bStopTold && decodedEx.bStopTold;
                c.decoded.strProblem = "as a package list: " + c.decoded.strProblem +
                                       "; as an extension list: " + decodedEx.strProblem;
            }
        }
    }
    if (!c.decoded.bOk) {
        // A decode that failed without telling where is the library's fault, not the file's.
        if (!c.decoded.bStopTold) c.fault = ECheckFault::Disagreement;
        c.strProblem = c.decoded.strProblem;
        return c;
    }
    c.fault = ECheckFault::None;
    c.bOk = true;
    return c;
}

SChecked CheckFile(const std::string& strPath, std::optional<EPkgList> kindGiven) {
    std::string strFile, strReason;
    if (!ReadWholeFile(strPath, strFile, strReason)) {
        SChecked c;
        c.fault = ECheckFault::Unreadable;
        c.strProblem = "cannot read: " + strReason;
        return c;
    }
    // A kind given by the caller wins over the one the file name suggests.
    SChecked c = CheckImage(strFile, kindGiven ? kindGiven : KindFromFileName(strPath));
    if (!c.bOk) return c;
    // The library's own file read too: its open, its length, its checked read.
    const int nLibrary = HoldsPackageRecords(c.kind) ? LibraryAccepts<CPackageInfoList>(strPath)
                                                   : LibraryAccepts<CPackageExInfoList>(strPath);
    // The payload decoded but the library's own read refused the file: a disagreement, not damage.
    if (!nLibrary) {
        c.bOk = false;
        c.fault = ECheckFault::Disagreement;
        c.strProblem = "internal error: the library refuses a file whose payload it decodes";
    }
    return c;
}
