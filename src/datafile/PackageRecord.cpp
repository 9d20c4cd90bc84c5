/*
 * Holds a package record's variable byte fields: up to INLINE_SIZE bytes sit inside the field,
 * longer ones on the heap. Assignment copies the fixed members first, with text arrays cut at
 * their terminator, and then copies or moves the byte fields. The text helpers read a byte field
 * as text with its trailing zeros dropped.
 */
#include "datafile/PackageRecord.h"

#include <cstring>
#include <utility>

void CByteField::Assign(const void* pData, uint32_t dwLength) {
    uint8_t* p = Reset(dwLength);
    if (dwLength) memmove(p, pData, dwLength);  // inline source and destination may be one field
}

uint8_t* CByteField::Reset(uint32_t dwLength) {
    // A record decoded into again, field by field, mostly finds the length it had.
    if (dwLength == m_dwLength && dwLength > INLINE_SIZE) return m_pHeap;
    Free();
    if (dwLength == 0) return nullptr;
    if (dwLength <= INLINE_SIZE) {
        m_dwLength = dwLength;
        return m_abInline;
    }
    m_pHeap = new uint8_t[dwLength];  // on failure the field stays empty
    m_dwLength = dwLength;
    return m_pHeap;
}

void CByteField::AssignText(const char* pszText, size_t nLength) {
    // One byte more for the terminator, so an empty text still gets a one-byte field holding just
    // 0 and p is never null here.
    uint8_t* p = Reset(uint32_t(nLength + 1));
    if (nLength) memcpy(p, pszText, nLength);
    p[nLength] = 0;
}

bool CByteField::operator==(const CByteField& other) const {
    // Two empty fields are equal without their data being read.
    return m_dwLength == other.m_dwLength && (m_dwLength == 0 || memcmp(GetData(), other.GetData(), m_dwLength) == 0);
}

CPackageInfo::CPackageInfo() {
    static const uint8_t s_bZero = 0;
    ForEachField<CPackageInfo>([this](auto i) {
        constexpr auto f = DescAt<CPackageInfo, decltype(i)::value>();
        // Each byte field starts as a single zero byte, which FieldToText turns into an empty
        // string because TextLengthOf trims it.
        if constexpr (f.kind == EFieldKind::Field) (this->*f.pMember).Assign(&s_bZero, 1);
    });
}

void CopyTextField(char* pszDest, uint32_t nSize, const char* pszSource, uint32_t nSourceSize) {
    // Size 8 with a 20-byte source holding "abc" then 0: nMax is 7, memchr finds the zero at 3,
    // three bytes are copied and the other five are zeroed.
    const uint32_t nMax = nSize - 1 < nSourceSize ? nSize - 1 : nSourceSize;
    const void* pZero = memchr(pszSource, 0, nMax);
    const uint32_t nLen = pZero ? uint32_t(static_cast<const char*>(pZero) - pszSource) : nMax;
    memmove(pszDest, pszSource, nLen);  // a field may be assigned to itself
    memset(pszDest + nLen, 0, nSize - nLen);
}

namespace {
// Everything but the byte fields, as assignment copies it: text fields as
// terminated texts.
void AssignFixedPart(CPackageInfo& dst, const CPackageInfo& src) {
    ForEachField<CPackageInfo>([&](auto i) {
        constexpr auto f = DescAt<CPackageInfo, decltype(i)::value>();
        if constexpr (f.kind == EFieldKind::Text)
            CopyTextField(dst.*f.pMember, sizeof(dst.*f.pMember), src.*f.pMember, sizeof(src.*f.pMember));
        else if constexpr (f.kind != EFieldKind::Field)
            dst.*f.pMember = src.*f.pMember;
    });
}

// The byte fields, after the fixed part: copied, or their buffers taken.
template <class TSource>
void AssignByteFields(CPackageInfo& dst, TSource&& src) {
    ForEachField<CPackageInfo>([&](auto i) {
        constexpr auto f = DescAt<CPackageInfo, decltype(i)::value>();
        if constexpr (f.kind == EFieldKind::Field) dst.*f.pMember = std::forward<TSource>(src).*f.pMember;
    });
}
}  // namespace

CPackageInfo& CPackageInfo::operator=(const CPackageInfo& other) {
    // Only the byte fields take the move; the fixed part is always copied, so a moved-from source
    // keeps it.
    AssignFixedPart(*this, other);
    AssignByteFields(*this, other);
    return *this;
}

CPackageInfo& CPackageInfo::operator=(CPackageInfo&& other) {
    AssignFixedPart(*this, other);
    AssignByteFields(*this, std::move(other));
    return *this;
}

uint32_t TextLengthOf(const uint8_t* pData, uint32_t dwLength) {
    while (dwLength > 0 && pData[dwLength - 1] == 0) --dwLength;
    return dwLength;
}

uint32_t FieldTextLength(const CByteField& field) { return TextLengthOf(field.GetData(), field.GetLength()); }

std::string FieldToText(const CByteField& field) {
    return std::string(reinterpret_cast<const char*>(field.GetData()), FieldTextLength(field));
}
