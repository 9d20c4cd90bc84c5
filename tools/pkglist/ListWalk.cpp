/*
 * Walks a list payload field by field. It reads a big-endian record count, then the records, laid
 * out by the package or extension field table. A fixed field moves the offset by its file size,
 * and a byte field by its 4-byte length word plus that many bytes. The first problem ends the walk
 * with one line naming the record, its start offset, the field, and the bytes needed against those
 * left.
 */
#include "ListWalk.h"

#include <cstdarg>
#include <cstdio>
#include <set>

#include "datafile/VarLengthField.h"

namespace {
// Most significant byte first: 00 00 01 02 gives 258. Callers check that four bytes remain.
uint32_t ReadBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

std::string Format(const char* pszFormat, ...) {
    char szLine[512];
    va_list args;
    va_start(args, pszFormat);
    // A longer message is cut to 511 characters plus the terminator.
    vsnprintf(szLine, sizeof(szLine), pszFormat, args);
    va_end(args);
    return szLine;
}

const char* RecordKindName(EPkgList list) { return HoldsPackageRecords(list) ? "package" : "extension"; }

uint32_t MinRecordSize(EPkgList list) {
    return HoldsPackageRecords(list) ? PKG_RECORD_MIN_SIZE : PKG_EX_RECORD_MIN_SIZE;
}

SWalkResult WalkList(const uint8_t* pData, uint32_t dwSize, EPkgList list) {
    SWalkResult result;
    if (dwSize < 4) {
        result.strProblem = Format("payload of %u bytes is too short for the 4-byte record count", dwSize);
        return result;
    }
    result.dwCount = ReadBe32(pData);
    const uint32_t dwMin = MinRecordSize(list);
    const uint32_t dwRest = dwSize - 4;
    // Dividing rather than multiplying cannot overflow. With 100 bytes left and records of at
    // least 30, at most 3 fit, so a count of 4 is refused before any record is read.
    if (dwRest / dwMin < result.dwCount) {
        result.strProblem = Format(
            "implausible record count %u: the %u bytes after it hold at most %u %s records of at least %u bytes",
            result.dwCount, dwRest, dwRest / dwMin, RecordKindName(list), dwMin);
        return result;
    }
    // The records' own field tables, in file order.
    const bool bPackage = HoldsPackageRecords(list);
    const SFieldInfo* pBegin = bPackage ? FIELD_INFOS<CPackageInfo>.data() : FIELD_INFOS<CPackageExInfo>.data();
    const SFieldInfo* pEnd = pBegin + (bPackage ? FIELD_COUNT<CPackageInfo> : FIELD_COUNT<CPackageExInfo>);
    std::set<uint32_t> setIds;
    uint32_t dwOffset = 4;
    for (uint32_t i = 0; i < result.dwCount; ++i) {
        const uint32_t dwRecordStart = dwOffset;
        std::string strId = "id unknown";
        for (const SFieldInfo* f = pBegin; f != pEnd; ++f) {
            // Every advance is checked against what remains, so dwOffset never passes dwSize and
            // this cannot wrap.
            const uint32_t dwLeft = dwSize - dwOffset;
            const uint32_t dwNeed = f->dwFileSize;  // a byte field's length word, first
            const char* pszWhat = f->kind == EFieldKind::Field ? " (length word)" : "";
            if (dwLeft < dwNeed) {
                result.strProblem = Format(
                    "record %u of %u (%s, starting at payload offset %u) cut short at offset %u in field %s%s: "
                    "needs %u bytes, %u remain",
                    i + 1, result.dwCount, strId.c_str(), dwRecordStart, dwOffset, f->pszName, pszWhat, dwNeed, dwLeft);
                return result;
            }
            if (f == pBegin) {
                const uint32_t dwId = ReadBe32(pData + dwOffset);
                strId = Format("id %u", dwId);
                // insert fails on a repeat, so an id seen three times adds 2.
                if (!setIds.insert(dwId).second) ++result.dwDuplicates;
            }
            if (f->kind == EFieldKind::Field) {
                const uint32_t dwLength = ReadBe32(pData + dwOffset);
                // Comparing against the bytes after the length word, instead of adding the length
                // to the offset, keeps a length such as 0xFFFFFFFF from wrapping.
                if (dwLeft - 4 < dwLength) {
                    result.strProblem = Format(
                        "record %u of %u (%s, starting at payload offset %u) cut short at offset %u in field %s: "
                        "its length word says %u bytes, %u remain",
                        i + 1, result.dwCount, strId.c_str(), dwRecordStart, dwOffset, f->pszName, dwLength,
                        dwLeft - 4);
                    return result;
                }
                dwOffset += 4 + dwLength;
            } else {
                dwOffset += dwNeed;
            }
        }
    }
    result.bOk = true;
    // Bytes from dwEnd to dwSize are left for the caller to report.
    result.dwEnd = dwOffset;
    return result;
}
