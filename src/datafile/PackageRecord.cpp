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
    m_pHeap = Acquire(dwLength);  // on failure the field stays empty
    m_dwLength = dwLength;
    return m_pHeap;
}

void CByteField::AssignText(const char* pszText, size_t nLength) {
    uint8_t* p = Reset(uint32_t(nLength + 1));
    if (nLength) memcpy(p, pszText, nLength);
    p[nLength] = 0;
}

void CByteField::SetStore(std::pmr::memory_resource* pStore) {
    pStore = StoreOrHeap(pStore);
    if (pStore == m_pStore) return;
    if (m_dwLength <= INLINE_SIZE) {
        m_pStore = pStore;
        return;
    }
    CByteField old(m_pStore);  // takes the buffer over, in its own store
    old.Take(*this);
    m_pStore = pStore;
    Assign(old.GetData(), old.GetLength());
}

bool CByteField::operator==(const CByteField& other) const {
    return m_dwLength == other.m_dwLength && (m_dwLength == 0 || memcmp(GetData(), other.GetData(), m_dwLength) == 0);
}

CPackageInfo::CPackageInfo(std::pmr::memory_resource* pStore) {
    static const uint8_t s_bZero = 0;
    ForEachField<CPackageInfo>([this, pStore](auto i) {
        constexpr auto f = DescAt<CPackageInfo, decltype(i)::value>();
        if constexpr (f.kind == EFieldKind::Field) {
            (this->*f.pMember).SetStore(pStore);
            (this->*f.pMember).Assign(&s_bZero, 1);
        }
    });
}

void CopyTextField(char* pszDest, uint32_t nSize, const char* pszSource, uint32_t nSourceSize) {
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

void TidyTextFields(CPackageInfo& info) {
    ForEachField<CPackageInfo>([&info](auto i) {
        constexpr auto f = DescAt<CPackageInfo, decltype(i)::value>();
        if constexpr (f.kind == EFieldKind::Text)
            CopyTextField(info.*f.pMember, sizeof(info.*f.pMember), info.*f.pMember, sizeof(info.*f.pMember));
    });
}

CPackageInfo& CPackageInfo::operator=(const CPackageInfo& other) {
    AssignFixedPart(*this, other);
    AssignByteFields(*this, other);
    return *this;
}

CPackageInfo& CPackageInfo::operator=(CPackageInfo&& other) {
    AssignFixedPart(*this, other);
    AssignByteFields(*this, std::move(other));
    return *this;
}

uint32_t FieldTextLength(const CByteField& field) {
    uint32_t n = field.GetLength();
    const uint8_t* p = field.GetData();
    while (n > 0 && p[n - 1] == 0) --n;
    return n;
}

std::string FieldToText(const CByteField& field) {
    return std::string(reinterpret_cast<const char*>(field.GetData()), FieldTextLength(field));
}
