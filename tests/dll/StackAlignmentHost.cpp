// A host as the platform's own compiler builds them: compiled to keep the
// stack aligned to 4 bytes only, and calling in with the stack deliberately
// off 16-byte alignment by 0, 4, 8 and 12 bytes. It runs every CRC form this
// CPU has through the library's own objects (compiled as for the DLL) and,
// given the DLL's path, calls the lookup export the same way. A fault on an
// aligned stack slot kills the process; a wrong CRC prints FAIL.
//
//   StackAlignmentHost.exe [HalvexDll.dll]
//
// Closing line "N passed, N failed"; exit code 0 when none failed.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "datafile/CRC32.h"
#include "platform/OsLibrary.h"

namespace {
struct SRun {
    int nPassed = 0;
    int nFailed = 0;
    unsigned nOffset = 0;
    const char* pszDll = nullptr;
};

void Record(SRun& run, bool bOk, const char* pszWhat, unsigned nDetail) {
    ++(bOk ? run.nPassed : run.nFailed);
    if (!bOk) std::printf("FAIL %s (%u) with the stack off by %u\n", pszWhat, nDetail, run.nOffset);
}

void RunCrcForms(void* pArg) {
    SRun& run = *static_cast<SRun*>(pArg);
    std::vector<uint8_t> vec(5000 + 1);
    uint32_t dwSeed = 12345;
    for (auto& b : vec) b = uint8_t((dwSeed = dwSeed * 1103515245u + 12345u) >> 16);
    // The first Crc32 of the process also makes the form's choice here.
    Record(run, Crc32(vec.data(), vec.size()) == Crc32Bytewise(vec.data(), vec.size()), "Crc32", 0);
    for (const Crc32Path path : {Crc32Path::Sliced, Crc32Path::Pclmul, Crc32Path::Vpclmul}) {
        if (!Crc32PathSupported(path)) {
            if (run.nOffset == 0) std::printf("SKIP %s: this CPU lacks it\n", Crc32PathName(path));
            continue;
        }
        for (const unsigned n : {15u, 16u, 64u, 200u, 256u, 1000u, 5000u}) {
            const uint8_t* p = vec.data() + n % 2;
            Record(run, Crc32UpdateOn(path, 0, p, n) == Crc32Bytewise(p, n), Crc32PathName(path), n);
        }
    }
}

typedef int (*PFN_GetPkgFullPath)(uint32_t, char*, uint32_t);

void CallLookupExport(void* pArg) {
    SRun& run = *static_cast<SRun*>(pArg);
    CDynamicLibrary lib;
    if (!lib.Open(run.pszDll)) {
        std::printf("FAIL cannot load %s: %s\n", run.pszDll, CDynamicLibrary::LastErrorText());
        ++run.nFailed;
        return;
    }
    const auto pfn = reinterpret_cast<PFN_GetPkgFullPath>(lib.GetSymbol("GetPkgFullPath"));
    Record(run, pfn != nullptr, "GetPkgFullPath export", 0);
    if (!pfn) return;
    // No client view runs here: nothing is loaded, and the answer is 0.
    char szPath[260] = {};
    Record(run, pfn(1, szPath, sizeof szPath) == 0, "GetPkgFullPath on an empty catalogue", 1);
}

#if defined(__i386__)
// Calls fn(pArg) with the stack pointer nOffset bytes below a 16-byte
// boundary before the argument and return address are pushed.
extern "C" void CallWithStackOffset(void (*fn)(void*), void* pArg, unsigned nOffset);
__asm__(
    ".text\n"
    ".globl _CallWithStackOffset\n"
    "_CallWithStackOffset:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    andl $-16, %esp\n"
    "    subl 16(%ebp), %esp\n"
    "    pushl 12(%ebp)\n"
    "    call *8(%ebp)\n"
    "    movl %ebp, %esp\n"
    "    popl %ebp\n"
    "    ret\n");
const unsigned OFFSETS[] = {0, 4, 8, 12};
#else
// Elsewhere the calling convention itself keeps 16 bytes; only the forms run.
void CallWithStackOffset(void (*fn)(void*), void* pArg, unsigned) { fn(pArg); }
const unsigned OFFSETS[] = {0};
#endif
}  // namespace

int main(int argc, char** argv) {
    SRun run;
    run.pszDll = argc > 1 ? argv[1] : nullptr;
    for (const unsigned nOffset : OFFSETS) {
        run.nOffset = nOffset;
        CallWithStackOffset(&RunCrcForms, &run, nOffset);
        if (run.pszDll) CallWithStackOffset(&CallLookupExport, &run, nOffset);
    }
    std::printf("%d passed, %d failed\n", run.nPassed, run.nFailed);
    return run.nFailed == 0 && run.nPassed > 0 ? 0 : 1;
}
