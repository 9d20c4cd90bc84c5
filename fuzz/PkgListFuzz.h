// For the pkglist fuzz targets: what both hold every answer to.
#pragma once

#include <string>
#include <vector>

#include "ListDocument.h"
#include "ListEncoder.h"

// A message for an operator's terminal: one line of printable ASCII, so no
// byte of the input reaches the terminal raw. Traps otherwise.
inline void TrapUnlessPrintable(const std::string& str) {
    if (str.empty()) __builtin_trap();
    for (unsigned char c : str)
        if (c < 0x20 || c > 0x7E) __builtin_trap();
}

// A list that verified, shown as JSON and built again, is the same list:
// the same payload up to its last record (bytes after it are not kept), the
// same trailer over it. Repeated ids are allowed: the list held them.
inline void TrapUnlessShowThenBuildGivesItBack(const SChecked& c) {
    SBuildOptions options;
    options.bAllowDuplicates = true;
    const SBuiltList rebuilt = BuildListImage(ListToJson(c).dump(), options);
    if (rebuilt.fault != EBuildFault::None) __builtin_trap();
    if (HoldsPackageRecords(rebuilt.kind) != HoldsPackageRecords(c.kind) || rebuilt.nRecords != c.decoded.dwCount) __builtin_trap();
    if (rebuilt.strImage != WithTrailer(c.strPayload.substr(0, c.decoded.dwEnd))) __builtin_trap();
}
