// A field-by-field walk of a list payload, for diagnosis only: it follows
// the same layouts as the library's decoders but says where and why a payload
// stops decoding. The library's decode stays the judge of validity; verify
// reports a disagreement between the two as an internal error.
#pragma once

#include <cstdint>
#include <string>

#include "datafile/PkgLists.h"

struct SWalkResult {
    bool bOk = false;
    std::string strProblem;     // one line, set when !bOk
    uint32_t dwCount = 0;       // the count word, when it could be read
    uint32_t dwEnd = 0;         // payload offset after the last record, when bOk
    uint32_t dwDuplicates = 0;  // ids seen more than once (the loader keeps the last)
};

// Walks the records the list holds.
SWalkResult WalkList(const uint8_t* pData, uint32_t dwSize, EPkgList list);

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
uint32_t MinRecordSize(EPkgList list);
