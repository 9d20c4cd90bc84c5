// pkglist verify over arbitrary file contents, as either record kind: a
// clear verdict, never a crash, never a stop the library's decode did not
// say where; a list it accepts survives show then build. Each input is also
// taken as a payload under its right trailer: mutations seldom keep a CRC
// whole, and the decode lies behind it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "PkgListFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strInput(reinterpret_cast<const char*>(pData), nSize);
    for (const std::string& strFile : {strInput, WithTrailer(strInput)}) {
        for (const std::optional<EPkgList> kind : {std::optional<EPkgList>(), std::optional<EPkgList>(EPkgList::Extension)}) {
            const SChecked c = CheckImage(strFile, kind);
            if (c.fault == ECheckFault::Disagreement || c.bOk != (c.fault == ECheckFault::None)) __builtin_trap();
            if (!c.bOk) {
                TrapUnlessPrintable(c.strProblem);
                continue;
            }
            if (c.decoded.dwEnd > c.strPayload.size()) __builtin_trap();
            TrapUnlessShowThenBuildGivesItBack(c);
        }
    }
    return 0;
}
