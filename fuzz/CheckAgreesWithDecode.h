// For the decode fuzz targets: the check that builds nothing (CheckList) must
// agree with a list's decode of the same bytes: the same verdict, the same
// ids, the same end. Traps otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "datafile/VarLengthField.h"

template <class T>
void TrapUnlessCheckAgrees(const uint8_t* pData, uint32_t dwSize, const TVarLengthField<T>& list,
                           int nDecoded, const CByteReader& decoded) {
    CByteReader checker(pData, dwSize);
    std::vector<uint32_t> vecIds;
    const int nChecked = CheckList<T>(checker, [&vecIds](uint32_t dwId) { vecIds.push_back(dwId); });
    if (nChecked != nDecoded) __builtin_trap();
    if (nDecoded != 0) return;
    if (checker.GetOffset() != decoded.GetOffset() || vecIds.size() != list.GetCount()) __builtin_trap();
    for (uint32_t i = 0; i < list.GetCount(); ++i)
        if (vecIds[i] != list[i].PkgId) __builtin_trap();
}
