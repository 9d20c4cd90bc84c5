#include "catalogue/StoredInfo.h"

#include <cstring>
#include <new>
#include <string>

using namespace stored_layout;

namespace {
struct SPieceRef {
    const char* pData;
    size_t nLength;
};

// The record as it is kept: its numbers, its bytes and its pieces, each text
// field as its text.
struct SGathered {
    uint32_t adwNumbers[NUMBERS];
    int8_t acBytes[BYTES];
    SPieceRef aPieces[PIECES];
};

// A piece's length is kept in 32 bits, as the lists' length words give it.
constexpr bool FitsLength(size_t nLength) {
    if constexpr (sizeof(size_t) > sizeof(uint32_t))
        return nLength <= UINT32_MAX;
    else
        return true;
}

void Gather(const SPackageInfo& info, SGathered& g) {
    ForEachField<CPackageInfo>([&](auto i) {
        constexpr size_t I = decltype(i)::value;
        constexpr auto f = DescAt<CPackageInfo, I>();
        const auto& member = info.*f.pMember;
        if constexpr (f.kind == EFieldKind::Number)
            g.adwNumbers[SLOT_OF<I>] = member;
        else if constexpr (f.kind == EFieldKind::Byte)
            g.acBytes[SLOT_OF<I>] = member;
        else if constexpr (f.kind == EFieldKind::Text)
            g.aPieces[SLOT_OF<I>] = {member, strnlen(member, sizeof(member) - 1)};
        else
            g.aPieces[SLOT_OF<I>] = {reinterpret_cast<const char*>(member.GetData()), member.GetLength()};
    });
    for (size_t k = 0; k < std::size(SPackageInfo::ADDED_NUMBERS); ++k)
        g.adwNumbers[LIST_NUMBERS + k] = info.*SPackageInfo::ADDED_NUMBERS[k];
    for (size_t k = 0; k < std::size(SPackageInfo::ADDED_TEXTS); ++k) {
        const std::string& str = info.*SPackageInfo::ADDED_TEXTS[k];
        g.aPieces[LIST_PIECES + k] = {str.data(), str.size()};
    }
}
}  // namespace

CStoredInfo::CStoredInfo(std::allocator_arg_t, const allocator_type& alloc, const SPackageInfo& info)
    : m_adwLengths(), m_pStore(alloc.resource()) {
    Store(info);
}

void CStoredInfo::Store(const SPackageInfo& info) {
    SGathered g;
    Gather(info, g);
    size_t nTotal = 0;
    for (const SPieceRef& piece : g.aPieces) {
        if (!FitsLength(piece.nLength) || piece.nLength > SIZE_MAX - nTotal) throw std::bad_alloc();
        nTotal += piece.nLength;
    }
    char* const pBlock = nTotal ? static_cast<char*>(m_pStore->allocate(nTotal, 1)) : nullptr;
    Free();  // nothing raises from here on
    m_pBlock = pBlock;
    char* pNext = pBlock;
    for (size_t k = 0; k < PIECES; ++k) {
        const SPieceRef& piece = g.aPieces[k];
        m_adwLengths[k] = uint32_t(piece.nLength);
        if (piece.nLength) memcpy(pNext, piece.pData, piece.nLength);
        pNext += piece.nLength;
    }
    memcpy(m_adwNumbers, g.adwNumbers, sizeof(m_adwNumbers));
    memcpy(m_acBytes, g.acBytes, sizeof(m_acBytes));
}

void CStoredInfo::Load(SPackageInfo& info) const {
    size_t anOffsets[PIECES];
    size_t nOffset = 0;
    for (size_t k = 0; k < PIECES; ++k) {
        anOffsets[k] = nOffset;
        nOffset += m_adwLengths[k];
    }
    static const char s_cEmpty = 0;
    const auto PieceAt = [&](size_t k) { return m_adwLengths[k] ? m_pBlock + anOffsets[k] : &s_cEmpty; };
    ForEachField<CPackageInfo>([&](auto i) {
        constexpr size_t I = decltype(i)::value;
        constexpr auto f = DescAt<CPackageInfo, I>();
        auto& member = info.*f.pMember;
        if constexpr (f.kind == EFieldKind::Number)
            member = m_adwNumbers[SLOT_OF<I>];
        else if constexpr (f.kind == EFieldKind::Byte)
            member = m_acBytes[SLOT_OF<I>];
        else if constexpr (f.kind == EFieldKind::Text)  // a text kept holds no zero byte
            CopyTextField(member, sizeof(member), PieceAt(SLOT_OF<I>), m_adwLengths[SLOT_OF<I>]);
        else
            member.Assign(PieceAt(SLOT_OF<I>), m_adwLengths[SLOT_OF<I>]);
    });
    for (size_t k = 0; k < std::size(SPackageInfo::ADDED_NUMBERS); ++k)
        info.*SPackageInfo::ADDED_NUMBERS[k] = m_adwNumbers[LIST_NUMBERS + k];
    for (size_t k = 0; k < std::size(SPackageInfo::ADDED_TEXTS); ++k)
        (info.*SPackageInfo::ADDED_TEXTS[k]).assign(PieceAt(LIST_PIECES + k), m_adwLengths[LIST_PIECES + k]);
}

bool CStoredInfo::GetAnswer(std::string_view& answer) const {
    const EAnswerField field = AnswerFieldOf(GetType(), m_adwLengths[VDISK_PIECE]);
    if (field == EAnswerField::None) return false;
    const std::string_view piece = Piece(field == EAnswerField::VDiskPath ? VDISK_PIECE : PATH_PIECE);
    answer = piece.substr(0, TextLengthOf(reinterpret_cast<const uint8_t*>(piece.data()), uint32_t(piece.size())));
    return true;
}

std::string_view CStoredInfo::Piece(size_t nPiece) const {
    if (!m_adwLengths[nPiece]) return std::string_view();
    size_t nOffset = 0;
    for (size_t k = 0; k < nPiece; ++k) nOffset += m_adwLengths[k];
    return std::string_view(m_pBlock + nOffset, m_adwLengths[nPiece]);
}

size_t CStoredInfo::BlockSize() const {
    size_t n = 0;
    for (const uint32_t dwLength : m_adwLengths) n += dwLength;
    return n;
}

void CStoredInfo::Free() noexcept {
    if (m_pBlock) m_pStore->deallocate(m_pBlock, BlockSize(), 1);
    m_pBlock = nullptr;
}
