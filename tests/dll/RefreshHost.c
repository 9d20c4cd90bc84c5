/* A C host that takes the opt-in export as a host written in C would: it
 * loads the library at run time, resolves RefreshPkgList by its name and by
 * ordinal 3 (the two must be one function, distinct from the specified
 * exports at ordinals 1 and 2), and calls it. With no client view program
 * running the refresh finds no lists: it must fail (-1) and leave the
 * library answering nothing, as the load left it.
 *
 *   RefreshHost.exe HalvexDll.dll
 *
 * One "PASS"/"FAIL" line per check; exit 0 when all passed. */
#include <stdio.h>
#include <windows.h>

#include "HalvexDll.h"

static int s_nFailed = 0;

static void Check(int bOk, const char* pszWhat) {
    printf("%s %s\n", bOk ? "PASS" : "FAIL", pszWhat);
    if (!bOk) ++s_nFailed;
}

int main(int argc, char** argv) {
    HMODULE hLib;
    FARPROC pByName, pByOrdinal;
    char szBuf[64] = "untouched";
    if (argc != 2) {
        fprintf(stderr, "usage: RefreshHost HalvexDll.dll\n");
        return 2;
    }
    hLib = LoadLibraryA(argv[1]);
    Check(hLib != NULL, "the library loads");
    if (!hLib) return 1;
    pByName = GetProcAddress(hLib, "RefreshPkgList");
    pByOrdinal = GetProcAddress(hLib, MAKEINTRESOURCEA(3));
    Check(pByName != NULL, "RefreshPkgList resolves by name");
    Check(pByOrdinal != NULL, "ordinal 3 resolves");
    Check(pByName == pByOrdinal, "ordinal 3 is RefreshPkgList");
    Check(pByName != GetProcAddress(hLib, MAKEINTRESOURCEA(1)) && pByName != GetProcAddress(hLib, MAKEINTRESOURCEA(2)),
          "RefreshPkgList is neither ordinal 1 nor 2");
    Check(GetProcAddress(hLib, MAKEINTRESOURCEA(4)) == NULL, "no ordinal 4");
    if (pByName) {
        PFN_RefreshPkgList pfnRefresh = (PFN_RefreshPkgList)(void*)pByName;
        PFN_GetPkgFullPath pfnGet = (PFN_GetPkgFullPath)(void*)GetProcAddress(hLib, "GetPkgFullPath");
        Check(pfnRefresh() == -1, "with no client view running the refresh fails");
        Check(pfnGet && pfnGet(7, szBuf, sizeof(szBuf)) == 0, "and the library still answers nothing");
    }
    FreeLibrary(hLib);
    return s_nFailed ? 1 : 0;
}
