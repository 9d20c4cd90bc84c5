// For the decode fuzz targets: the check that builds nothing (CheckList) must
// agree with a list's decode of the same bytes: the same verdict, the same
// ids, the same end, and where they stop the same stop, told once, inside
// the payload. Traps otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "datafile/ListReport.h"
#include "datafile/VarLengthField.h"

inline bool SameStop(const SListStop& a, const SListStop& b) {
    return a.why == b.why && a.dwCount == b.dwCount && a.dwRecord == b.dwRecord && a.dwRecordStart == b.dwRecordStart &&
           a.bIdRead == b.bIdRead && a.dwId == b.dwId && a.kind == b.kind && a.dwOffset == b.dwOffset &&
           a.dwNeed == b.dwNeed && a.dwLeft == b.dwLeft &&
           (a.pszField == b.pszField || (a.pszField && b.pszField && strcmp(a.pszField, b.pszField) == 0));
}

template <class T>
void TrapUnlessCheckAgrees(const uint8_t* pData, uint32_t dwSize, const TVarLengthField<T>& list,
                           int nDecoded, const CByteReader& decoded) {
    CByteReader checker(pData, dwSize);
    std::vector<uint32_t> vecIds;
    CKeptStop checked;
    const int nChecked = CheckList<T>(checker, [&vecIds](uint32_t dwId) { vecIds.push_back(dwId); }, &checked);
    if (nChecked != nDecoded || checked.TimesTold() != (nChecked != 0 ? 1 : 0)) __builtin_trap();
    if (nDecoded != 0) {
        CKeptStop decoded;
        CByteReader again(pData, dwSize);
        TVarLengthField<T> told;
        if (told.Decode(again, &decoded) == 0 || decoded.TimesTold() != 1 || !SameStop(decoded.Stop(), checked.Stop())) __builtin_trap();
        const SListStop& s = decoded.Stop();
        if (s.dwOffset > dwSize || s.dwLeft > dwSize - s.dwOffset || s.dwRecordStart > s.dwOffset) __builtin_trap();
        if ((s.why == EListStop::FieldCut || s.why == EListStop::FieldLength) && !s.pszField) __builtin_trap();
        return;
    }
    if (checker.GetOffset() != decoded.GetOffset() || vecIds.size() != list.GetCount()) __builtin_trap();
    for (uint32_t i = 0; i < list.GetCount(); ++i)
        if (vecIds[i] != list[i].PkgId) __builtin_trap();
}
