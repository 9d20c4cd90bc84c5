#include "catalogue/StoredInfo.h"

#include "catalogue/NodeArena.h"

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

// A block's size as it is asked of the store: rounded as the arena rounds
// every piece, so a block is reused for any record of its rounded size.
size_t Rounded(size_t nBytes) { return (nBytes + CNodeArena::ALIGN - 1) & ~(CNodeArena::ALIGN - 1); }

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
            g.aPieces[SLOT_OF<I>] = {member, KeptText(member).size()};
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

// What a record kept for its answer fields keeps of info, gathered as
// Gather gathers it; nothing else of g is set.
void GatherAnswerFields(const SPackageInfo& info, SGathered& g) {
    ForEachField<CPackageInfo>([&](auto i) {
        constexpr size_t I = decltype(i)::value;
        constexpr auto f = DescAt<CPackageInfo, I>();
        const auto& member = info.*f.pMember;
        if constexpr (I == FieldNamed("PkgId"))
            g.adwNumbers[ID_SLOT] = member;
        else if constexpr (I == FieldNamed("PkgType"))
            g.acBytes[TYPE_SLOT] = member;
        else if constexpr (f.kind == EFieldKind::Text || f.kind == EFieldKind::Field) {
            constexpr size_t nPiece = SLOT_OF<I>;
            if constexpr (IsAnswerPiece(nPiece)) {
                if constexpr (f.kind == EFieldKind::Text)
                    g.aPieces[nPiece] = {member, KeptText(member).size()};
                else
                    g.aPieces[nPiece] = {reinterpret_cast<const char*>(member.GetData()), member.GetLength()};
            }
        }
    });
}

// A record kept for its answer fields: those fields assigned to info, the
// others left as they are.
void LoadAnswerFields(const SAnswerHead& head, const char* pPieces, SPackageInfo& info) {
    info.PkgId = head.dwId;
    info.PkgType = head.nType;
    const char* p = pPieces;
    static_assert(std::size(ANSWER_PIECES) == 3 && ANSWER_PIECES[0] == NAME_PIECE && ANSWER_PIECES[1] == PATH_PIECE &&
                  ANSWER_PIECES[2] == VDISK_PIECE);
    CopyTextField(info.PkgName, sizeof(info.PkgName), p, head.adwLengths[0]);  // a text kept holds no zero byte
    p += head.adwLengths[0];
    info.PkgPath.Assign(p, head.adwLengths[1]);
    p += head.adwLengths[1];
    info.VDiskPath.Assign(p, head.adwLengths[2]);
}
}  // namespace

CStoredInfo::CStoredInfo(std::allocator_arg_t, const allocator_type& alloc, const SPackageInfo& info, EKept kept)
    : m_pStore(alloc.resource()), m_kept(kept) {
    Store(info);
}

void CStoredInfo::Store(const SPackageInfo& info) {
    SGathered g;
    SPieceRef aKept[PIECES];
    size_t nKept = 0;
    if (m_kept == EKept::Whole) {
        Gather(info, g);
        for (const SPieceRef& piece : g.aPieces) aKept[nKept++] = piece;
    } else {
        // Only what it keeps: every record of a load comes through here.
        GatherAnswerFields(info, g);
        for (const size_t nPiece : ANSWER_PIECES) aKept[nKept++] = g.aPieces[nPiece];
    }
    const size_t nHead = m_kept == EKept::Whole ? sizeof(SWholeHead) : sizeof(SAnswerHead);
    size_t nTotal = nHead;
    for (size_t k = 0; k < nKept; ++k) {
        if (!FitsLength(aKept[k].nLength) || aKept[k].nLength > SIZE_MAX - CNodeArena::ALIGN - nTotal)
            throw std::bad_alloc();
        nTotal += aKept[k].nLength;
    }
    // A record kept again in a block of its rounded size (the merge's records
    // mostly, whose paths change by a few bytes) is written over in place,
    // rather than leave a block behind in the arena for each.
    char* pBlock = m_pBlock;
    if (!pBlock || Rounded(BlockSize()) != Rounded(nTotal)) {
        pBlock = static_cast<char*>(m_pStore->allocate(Rounded(nTotal), alignof(SWholeHead)));
        Free();  // nothing raises from here on
        m_pBlock = pBlock;
    }
    uint32_t* pdwLengths = nullptr;
    if (m_kept == EKept::Whole) {
        SWholeHead head;
        memcpy(head.adwNumbers, g.adwNumbers, sizeof(head.adwNumbers));
        memcpy(head.acBytes, g.acBytes, sizeof(head.acBytes));
        memcpy(pBlock, &head, sizeof(head));
        pdwLengths = reinterpret_cast<SWholeHead*>(pBlock)->adwLengths;
    } else {
        SAnswerHead head;
        head.dwId = g.adwNumbers[ID_SLOT];
        head.nType = g.acBytes[TYPE_SLOT];
        memcpy(pBlock, &head, sizeof(head));
        pdwLengths = reinterpret_cast<SAnswerHead*>(pBlock)->adwLengths;
    }
    char* pNext = pBlock + nHead;
    for (size_t k = 0; k < nKept; ++k) {
        pdwLengths[k] = uint32_t(aKept[k].nLength);
        if (aKept[k].nLength) memcpy(pNext, aKept[k].pData, aKept[k].nLength);
        pNext += aKept[k].nLength;
    }
}

void CStoredInfo::Load(SPackageInfo& info) const {
    if (m_kept == EKept::AnswerFields) {
        static const SPackageInfo s_blank;
        info = s_blank;
    }
    LoadKept(info);
}

void CStoredInfo::LoadKept(SPackageInfo& info) const {
    const char* const pPieces = m_pBlock + HeadSize();
    if (m_kept == EKept::AnswerFields) {
        LoadAnswerFields(Answer(), pPieces, info);
        return;
    }
    const SWholeHead& head = Whole();
    size_t anOffsets[PIECES];
    size_t nOffset = 0;
    for (size_t k = 0; k < PIECES; ++k) {
        anOffsets[k] = nOffset;
        nOffset += head.adwLengths[k];
    }
    const auto PieceAt = [&](size_t k) { return pPieces + anOffsets[k]; };
    ForEachField<CPackageInfo>([&](auto i) {
        constexpr size_t I = decltype(i)::value;
        constexpr auto f = DescAt<CPackageInfo, I>();
        auto& member = info.*f.pMember;
        if constexpr (f.kind == EFieldKind::Number)
            member = head.adwNumbers[SLOT_OF<I>];
        else if constexpr (f.kind == EFieldKind::Byte)
            member = head.acBytes[SLOT_OF<I>];
        else if constexpr (f.kind == EFieldKind::Text)  // a text kept holds no zero byte
            CopyTextField(member, sizeof(member), PieceAt(SLOT_OF<I>), head.adwLengths[SLOT_OF<I>]);
        else
            member.Assign(PieceAt(SLOT_OF<I>), head.adwLengths[SLOT_OF<I>]);
    });
    for (size_t k = 0; k < std::size(SPackageInfo::ADDED_NUMBERS); ++k)
        info.*SPackageInfo::ADDED_NUMBERS[k] = head.adwNumbers[LIST_NUMBERS + k];
    for (size_t k = 0; k < std::size(SPackageInfo::ADDED_TEXTS); ++k)
        (info.*SPackageInfo::ADDED_TEXTS[k]).assign(PieceAt(LIST_PIECES + k), head.adwLengths[LIST_PIECES + k]);
}

uint32_t CStoredInfo::GetId() const {
    return m_kept == EKept::Whole ? Whole().adwNumbers[ID_SLOT] : Answer().dwId;
}

int8_t CStoredInfo::GetType() const { return m_kept == EKept::Whole ? Whole().acBytes[TYPE_SLOT] : Answer().nType; }

bool CStoredInfo::GetAnswer(std::string_view& answer) const {
    const std::string_view vdisk = Piece(VDISK_PIECE);
    const EAnswerField field = AnswerFieldOf(GetType(), uint32_t(vdisk.size()));
    if (field == EAnswerField::None) return false;
    const std::string_view piece = field == EAnswerField::VDiskPath ? vdisk : Piece(PATH_PIECE);
    answer = piece.substr(0, TextLengthOf(reinterpret_cast<const uint8_t*>(piece.data()), uint32_t(piece.size())));
    return true;
}

size_t CStoredInfo::HeadSize() const { return m_kept == EKept::Whole ? sizeof(SWholeHead) : sizeof(SAnswerHead); }

const uint32_t* CStoredInfo::Lengths(size_t& nCount) const {
    if (m_kept == EKept::Whole) {
        nCount = PIECES;
        return Whole().adwLengths;
    }
    nCount = std::size(ANSWER_PIECES);
    return Answer().adwLengths;
}

std::string_view CStoredInfo::Piece(size_t nPiece) const {
    size_t nAt = nPiece;  // among the pieces the block holds
    if (m_kept == EKept::AnswerFields) {
        nAt = std::size(ANSWER_PIECES);
        for (size_t k = 0; k < std::size(ANSWER_PIECES); ++k)
            if (ANSWER_PIECES[k] == nPiece) nAt = k;
        if (nAt == std::size(ANSWER_PIECES)) return std::string_view();
    }
    size_t nCount = 0;
    const uint32_t* const pdwLengths = Lengths(nCount);
    size_t nOffset = HeadSize();
    for (size_t k = 0; k < nAt; ++k) nOffset += pdwLengths[k];
    return std::string_view(m_pBlock + nOffset, pdwLengths[nAt]);
}

size_t CStoredInfo::BlockSize() const {
    size_t nCount = 0;
    const uint32_t* const pdwLengths = Lengths(nCount);
    size_t n = HeadSize();
    for (size_t k = 0; k < nCount; ++k) n += pdwLengths[k];
    return n;
}

void CStoredInfo::Free() noexcept {
    if (m_pBlock) m_pStore->deallocate(m_pBlock, Rounded(BlockSize()), alignof(SWholeHead));
    m_pBlock = nullptr;
}

const CStoredInfo& DefaultStored(EKept kept) {
    // Destroyed with the module's other statics: a host that loads and
    // unloads the library again and again leaves no block behind.
    static const CStoredInfo s_aDefault[] = {
        {std::allocator_arg, std::pmr::new_delete_resource(), SPackageInfo(), EKept::Whole},
        {std::allocator_arg, std::pmr::new_delete_resource(), SPackageInfo(), EKept::AnswerFields}};
    return s_aDefault[kept == EKept::Whole ? 0 : 1];
}
