#include "ListCheck.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "datafile/CRC32.h"
#include "datafile/CRCChkFile.h"

namespace {
std::string Lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

uint32_t TrailerOf(const std::string& strFile) {
    return DecodeCrcTrailer(reinterpret_cast<const uint8_t*>(strFile.data() + strFile.size() - CRC_TRAILER_SIZE));
}

// What the library itself makes of the file: the loaders' own open, length,
// checked read and decode. 1 when it reads and decodes, else 0.
template <class TList>
int LibraryAccepts(const std::string& strPath) {
    CCRCChkFile file;
    if (!file.Open(strPath.c_str(), CFile::modeRead | CFile::shareExclusive)) return 0;
    const uint32_t dwLength = uint32_t(file.GetLength());
    std::vector<uint8_t> vecBuf(dwLength);
    if (dwLength == 0 || file.Read(vecBuf.data(), dwLength) != dwLength) return 0;
    CByteReader reader(vecBuf.data(), dwLength);
    TList list;
    return list.Decode(reader) == 0 ? 1 : 0;
}

template <class TList>
int LibraryDecodes(const std::string& strPayload) {
    CByteReader reader(reinterpret_cast<const uint8_t*>(strPayload.data()), uint32_t(strPayload.size()));
    TList list;
    return list.Decode(reader) == 0 ? 1 : 0;
}
}  // namespace

const char* KindText(EPkgList list) {
    return list == EPkgList::Menu ? "menu" : list == EPkgList::Store ? "store" : "ext";
}

std::optional<EPkgList> ParseKind(const std::string& str) {
    if (str == "menu" || str == "package") return EPkgList::Menu;
    if (str == "store") return EPkgList::Store;
    if (str == "ext") return EPkgList::Extension;
    return std::nullopt;
}

std::optional<EPkgList> KindFromFileName(const std::string& strPath) {
    std::string strName = Lower(strPath.substr(strPath.find_last_of("/\\") + 1));
    while (!strName.empty() && strName.back() == '_') strName.pop_back();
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
    const int nError = ferror(pFile) ? (errno ? errno : EIO) : 0;
    fclose(pFile);
    if (nError) strReason = strerror(nError);
    return nError == 0;
}

SChecked CheckImage(const std::string& strFile, std::optional<EPkgList> kind) {
    SChecked c;
    c.fault = ECheckFault::Damaged;
    if (strFile.size() < 4) {
        c.strProblem = Format("file of %zu bytes is too short for the 4-byte CRC trailer", strFile.size());
        return c;
    }
    if (strFile.size() - 4 > 0xFFFFFFFFu) {
        c.strProblem = Format("payload of %zu bytes is beyond the 32-bit lengths of the format", strFile.size() - 4);
        return c;
    }
    c.strPayload = strFile.substr(0, strFile.size() - 4);
    const uint32_t dwStored = TrailerOf(strFile);
    const uint32_t dwComputed = Crc32(c.strPayload.data(), c.strPayload.size());
    c.bTrailerRight = dwStored == dwComputed;
    if (!c.bTrailerRight) {
        c.strProblem = Format("CRC trailer mismatch: stored 0x%08X, computed 0x%08X over %zu payload bytes", dwStored,
                              dwComputed, c.strPayload.size());
        return c;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(c.strPayload.data());
    const uint32_t n = uint32_t(c.strPayload.size());
    if (kind) {
        c.kind = *kind;
        c.walk = WalkList(p, n, c.kind);
    } else {
        c.bGuessed = true;
        c.walk = WalkList(p, n, EPkgList::Menu);
        if (!c.walk.bOk) {
            SWalkResult walkEx = WalkList(p, n, EPkgList::Extension);
            if (walkEx.bOk) {
                c.kind = EPkgList::Extension;
                c.walk = walkEx;
            } else {
                c.walk.strProblem = "as a package list: " + c.walk.strProblem +
                                    "; as an extension list: " + walkEx.strProblem;
            }
        }
    }
    // The walk only explains; the library's decoder is the verdict.
    const int nLibrary = HoldsPackageRecords(c.kind) ? LibraryDecodes<CPackageInfoList>(c.strPayload)
                                                   : LibraryDecodes<CPackageExInfoList>(c.strPayload);
    if (nLibrary != (c.walk.bOk ? 1 : 0)) {
        c.fault = ECheckFault::Disagreement;
        c.strProblem = c.walk.bOk ? "internal error: the library refuses a payload that the walk accepts"
                                  : "internal error: the library decodes a payload that the walk refuses: " +
                                        c.walk.strProblem;
        return c;
    }
    if (!c.walk.bOk) {
        c.strProblem = c.walk.strProblem;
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
    SChecked c = CheckImage(strFile, kindGiven ? kindGiven : KindFromFileName(strPath));
    if (!c.bOk) return c;
    // The library's own file read too: its open, its length, its checked read.
    const int nLibrary = HoldsPackageRecords(c.kind) ? LibraryAccepts<CPackageInfoList>(strPath)
                                                   : LibraryAccepts<CPackageExInfoList>(strPath);
    if (!nLibrary) {
        c.bOk = false;
        c.fault = ECheckFault::Disagreement;
        c.strProblem = "internal error: the library refuses a file that the walk accepts";
    }
    return c;
}
