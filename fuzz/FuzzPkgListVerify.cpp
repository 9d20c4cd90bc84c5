// pkglist verify over arbitrary file contents, as either record kind: a
// clear verdict, never a crash, its walk never at odds with the library's
// decode; a list it accepts survives show then build.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "PkgListFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strFile(reinterpret_cast<const char*>(pData), nSize);
    for (const std::optional<EKindName> kind : {std::optional<EKindName>(), std::optional<EKindName>(EKindName::Ext)}) {
        const SChecked c = CheckImage(strFile, kind);
        if (c.fault == ECheckFault::Disagreement || c.bOk != (c.fault == ECheckFault::None)) __builtin_trap();
        if (!c.bOk) {
            TrapUnlessPrintable(c.strProblem);
            continue;
        }
        if (c.walk.dwEnd > c.strPayload.size()) __builtin_trap();
        TrapUnlessShowThenBuildGivesItBack(c);
    }
    return 0;
}
