// pkglist build over arbitrary JSON text: a clear refusal or a list, never
// a crash; every list it makes passes verify and survives show then build.
#include <cstddef>
#include <cstdint>

#include "PkgListFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strJson(reinterpret_cast<const char*>(pData), nSize);
    SBuildOptions options;
    options.bAllowDuplicates = nSize & 1;  // both ways, by the input's length
    const SBuiltList built = BuildListImage(strJson, options);
    for (const auto& str : built.vecWarnings) TrapUnlessPrintable(str);
    if (built.fault != EBuildFault::None) {
        TrapUnlessPrintable(built.strProblem);
        if (!built.strImage.empty()) __builtin_trap();
        return 0;
    }
    const SChecked c = CheckImage(built.strImage, built.kind);
    if (!c.bOk || c.decoded.dwCount != built.nRecords || c.decoded.dwEnd != c.strPayload.size()) __builtin_trap();
    if (!options.bAllowDuplicates && c.decoded.dwDuplicates) __builtin_trap();
    TrapUnlessShowThenBuildGivesItBack(c);
    return 0;
}
