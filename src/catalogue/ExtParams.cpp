// An extension record's key=value text: the decimal conversion its keys and
// numbers take, its tokens, and applying them to a catalogue record through
// the table of keys.
#include <climits>
#include <cstring>

#include "catalogue/ExtKeys.h"
#include "catalogue/packagelist.h"
#include "platform/AnsiText.h"

int32_t TextToInt32(const char* pszText) { return TextToInt32(pszText, pszText + strlen(pszText)); }

int32_t TextToInt32(const char* pszText, const char* pszEnd) {
    const char* p = pszText;
    while (p < pszEnd && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool bNegative = false;
    if (p < pszEnd && (*p == '+' || *p == '-')) bNegative = *p++ == '-';
    int64_t nValue = 0;
    for (; p < pszEnd && *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > int64_t(INT32_MAX) + 1) nValue = int64_t(INT32_MAX) + 1;  // clamped below; stops overflow
    }
    if (bNegative) nValue = -nValue;
    if (nValue > INT32_MAX) return INT32_MAX;
    if (nValue < INT32_MIN) return INT32_MIN;
    return int32_t(nValue);
}

const char* ExtKeyField(int32_t nKey) {
    const SExtKey* pKey = FindExtKey(nKey);
    return pKey ? pKey->pszName : nullptr;
}

bool ExtKeyIsNumber(int32_t nKey) {
    const SExtKey* pKey = FindExtKey(nKey);
    return pKey && pKey->kind == EExtKeyKind::Number;
}

namespace {
// Sets the key's member from the value [pszValue, pszEnd).
void ApplyKey(SPackageInfo& info, const SExtKey& key, const char* pszValue, const char* pszEnd) {
    const size_t nLength = size_t(pszEnd - pszValue);
    switch (key.kind) {
        case EExtKeyKind::Number: info.*key.pNumber = uint32_t(TextToInt32(pszValue, pszEnd)); break;
        case EExtKeyKind::Field: (info.*key.pField).AssignText(pszValue, nLength); break;
        case EExtKeyKind::Text: (info.*key.pText).assign(pszValue, nLength); break;
    }
}
}  // namespace

namespace {
// The first '=' of a token, stepping over double-byte characters whose trail
// byte lies inside the token; null if none.
const char* FindEquals(const char* p, const char* pEnd) {
    // No lead byte is below 0x80: a key of plain ASCII before the first '='
    // (every key the lists hold) needs no question to the code page.
    const void* pFirst = memchr(p, '=', size_t(pEnd - p));
    if (!pFirst) pFirst = pEnd;
    bool bAscii = true;
    for (const char* q = p; q < static_cast<const char*>(pFirst); ++q) bAscii = bAscii && uint8_t(*q) < 0x80;
    if (bAscii) return pFirst == pEnd ? nullptr : static_cast<const char*>(pFirst);
    for (; p < pEnd; ++p) {
        if (*p == '=') return p;
        if (OsIsDbcsLeadByte(uint8_t(*p)) && p + 1 < pEnd) ++p;
    }
    return nullptr;
}

// The token at pToken, which runs to the first ';' or pTextEnd: its end, and
// its first '=' as FindEquals finds it (null if none). Keys are a digit or
// two, so they are read a byte at a time and only the value is searched for
// its ';': one search per token rather than one for each separator.
const char* SplitToken(const char* pToken, const char* pTextEnd, const char*& pszEquals) {
    const char* p = pToken;
    bool bAscii = true;
    for (; p < pTextEnd && *p != '=' && *p != ';'; ++p) bAscii = bAscii && uint8_t(*p) < 0x80;
    if (p == pTextEnd || *p == ';') {  // no '=' in the token, whole characters or not
        pszEquals = nullptr;
        return p;
    }
    const void* pSemi = memchr(p + 1, ';', size_t(pTextEnd - (p + 1)));
    const char* const pTokenEnd = pSemi ? static_cast<const char*>(pSemi) : pTextEnd;
    // Past a byte at or above 0x80, that '=' may be the trail of a character.
    pszEquals = bAscii ? p : FindEquals(pToken, pTokenEnd);
    return pTokenEnd;
}

// Calls fn(pToken, pszEquals, pTokenEnd, nKey) for each token of the text in
// its order, empty ones left out: pszEquals null for a token without '=',
// nKey its key (0 then). The tokens are read where they lie, with no string
// built per token: every extension record of the list comes through here.
template <class TFn>
void ForEachExtToken(const CByteField& extParams, TFn&& fn) {
    const char* pText = "";
    size_t nText = 0;
    if (extParams.GetLength()) {
        pText = reinterpret_cast<const char*>(extParams.GetData());
        nText = strnlen(pText, extParams.GetLength());
    }
    const char* const pTextEnd = pText + nText;
    for (const char* pToken = pText; pToken < pTextEnd;) {
        const char* pszEquals = nullptr;
        const char* const pTokenEnd = SplitToken(pToken, pTextEnd, pszEquals);
        const char* const pNext = pTokenEnd + 1;
        if (pTokenEnd == pToken) {  // empty tokens are no tokens
            pToken = pNext;
            continue;
        }
        int32_t nKey = 0;
        if (pszEquals) {
            // Keys are one or two digits: read so without the general conversion.
            const size_t nKeyLen = size_t(pszEquals - pToken);
            const auto IsDigit = [](char c) { return c >= '0' && c <= '9'; };
            nKey = nKeyLen == 1 && IsDigit(pToken[0])   ? pToken[0] - '0'
                   : nKeyLen == 2 && IsDigit(pToken[0]) && IsDigit(pToken[1])
                       ? (pToken[0] - '0') * 10 + (pToken[1] - '0')
                       : TextToInt32(pToken, pszEquals);
        }
        fn(pToken, pszEquals, pTokenEnd, nKey);
        pToken = pNext;
    }
}
}  // namespace

void ApplyExtParams(SPackageInfo& info, const CByteField& extParams, ICatalogueTrace* pTrace) {
    ForEachExtToken(extParams, [&](const char* pToken, const char* pszEquals, const char* pTokenEnd, int32_t nKey) {
        if (!pszEquals) {
            if (pTrace)
                pTrace->OnExtKey(info.PkgId, {pToken, size_t(pTokenEnd - pToken), nullptr, 0}, 0, ETraceKey::NoEquals,
                                 nullptr);
            return;
        }
        const char* pszValue = pszEquals + 1;
        // Keys outside the table, and keys without digits, change nothing.
        const SExtKey* const pKey = FindExtKey(nKey);
        if (pKey) ApplyKey(info, *pKey, pszValue, pTokenEnd);
        if (pTrace)
            pTrace->OnExtKey(info.PkgId, {pToken, size_t(pszEquals - pToken), pszValue, size_t(pTokenEnd - pszValue)},
                             nKey, pKey ? ETraceKey::Applied : ETraceKey::UnknownKey, pKey ? pKey->pszName : nullptr);
    });
}

uint32_t KeptExtParams(const CByteField& extParams, EKept kept, char* pOut) {
    char* p = pOut;
    ForEachExtToken(extParams, [&](const char* pToken, const char* pszEquals, const char* pTokenEnd, int32_t nKey) {
        const SExtKey* const pKey = pszEquals ? FindExtKey(nKey) : nullptr;
        if (!pKey || !KeepsExtKey(*pKey, kept)) return;
        if (p != pOut) *p++ = ';';
        memcpy(p, pToken, size_t(pTokenEnd - pToken));
        p += pTokenEnd - pToken;
    });
    return uint32_t(p - pOut);
}
