// The catalogue's own form of a record.
//
// An SPackageInfo takes some 800 bytes wherever it lies, most of them the
// zero padding of its fixed text fields, its byte fields' inline buffers and
// its strings' own room; a host's load held a whole catalogue of them at its
// peak, beside the lists it was read from. Kept here, a record is its numbers and one
// block holding each text and byte field back to back, each by its length,
// from the catalogue's store (its arena): a third of that or less.
//
// What it keeps is what assigning the record onto a catalogue record keeps:
// a text field as its text (up to its first zero byte, at most its size less
// one), each byte field's and each added text's bytes as they stand. Load
// gives the record back as that assignment would leave it.
//
// The fields are those of the list record's field table and of
// SPackageInfo's own lists: a field added there is kept with no change here.
//
// A catalogue that is only answered from and then let go (the module's)
// keeps less: a record's id, type, name and two paths (EKept::AnswerFields),
// what the answers and the merge's choice of a store record read. Its node
// then holds only the block's address; a 100k catalogue is a third of the
// bytes, and a fresh load fills a third of the pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <cstring>
#include <string_view>

#include "catalogue/PackageInfo.h"

namespace stored_layout {
enum class ESlot : uint8_t { Number, Byte, Piece };

constexpr ESlot SlotKind(EFieldKind kind) {
    return kind == EFieldKind::Number ? ESlot::Number : kind == EFieldKind::Byte ? ESlot::Byte : ESlot::Piece;
}

// How many of the list record's fields before field nEnd are kept in slots of this kind.
constexpr size_t ListSlots(ESlot slot, size_t nEnd = FIELD_COUNT<CPackageInfo>) {
    size_t n = 0;
    for (size_t i = 0; i < nEnd; ++i) n += SlotKind(FIELD_INFOS<CPackageInfo>[i].kind) == slot;
    return n;
}

constexpr size_t LIST_NUMBERS = ListSlots(ESlot::Number);
constexpr size_t LIST_PIECES = ListSlots(ESlot::Piece);
constexpr size_t NUMBERS = LIST_NUMBERS + std::size(SPackageInfo::ADDED_NUMBERS);
constexpr size_t BYTES = ListSlots(ESlot::Byte);
constexpr size_t PIECES = LIST_PIECES + std::size(SPackageInfo::ADDED_TEXTS);

// The index of the list record's field of this name.
template <size_t N>
constexpr size_t FieldNamed(const char (&szName)[N]) {
    return FieldIndex<CPackageInfo>(szName, N - 1);
}

// Field I's slot among those of its kind.
template <size_t I>
constexpr size_t SLOT_OF = ListSlots(SlotKind(FIELD_INFOS<CPackageInfo>[I].kind), I);

constexpr size_t ID_SLOT = SLOT_OF<FieldNamed("PkgId")>;
constexpr size_t TYPE_SLOT = SLOT_OF<FieldNamed("PkgType")>;
constexpr size_t NAME_PIECE = SLOT_OF<FieldNamed("PkgName")>;
constexpr size_t PATH_PIECE = SLOT_OF<FieldNamed("PkgPath")>;
constexpr size_t VDISK_PIECE = SLOT_OF<FieldNamed("VDiskPath")>;

// The pieces a record kept for its answer fields holds, in this order.
constexpr size_t ANSWER_PIECES[] = {NAME_PIECE, PATH_PIECE, VDISK_PIECE};

constexpr bool IsAnswerPiece(size_t nPiece) {
    for (const size_t nAnswer : ANSWER_PIECES)
        if (nAnswer == nPiece) return true;
    return false;
}

// The head of a record's block, by what it keeps; its pieces follow it.
struct SWholeHead {
    uint32_t adwNumbers[NUMBERS];  // the list record's, then the added ones
    uint32_t adwLengths[PIECES];   // of the pieces, in the same order
    int8_t acBytes[BYTES];
};
struct SAnswerHead {
    uint32_t dwId;
    uint32_t adwLengths[std::size(ANSWER_PIECES)];
    int8_t nType;
};
}  // namespace stored_layout

// A text field as a record keeps it: its text, at most its size less one.
template <size_t N>
std::string_view KeptText(const char (&szField)[N]) {
    return std::string_view(szField, strnlen(szField, N - 1));
}

// What a catalogue keeps of each record.
enum class EKept : uint8_t {
    Whole,         // every field: a catalogue that gives its records out
    AnswerFields,  // PkgId, PkgType, PkgName, PkgPath, VDiskPath; every other field reads as a default record's
};

// Whether a record kept so keeps the byte field pField: for its answer
// fields, one of the list record's byte fields among ANSWER_PIECES.
constexpr bool KeepsField(EKept kept, CByteField SPackageInfo::*pField) {
    if (kept == EKept::Whole) return true;
    return AnyField<CPackageInfo>([pField](auto i) {
        constexpr size_t I = decltype(i)::value;
        constexpr auto f = DescAt<CPackageInfo, I>();
        if constexpr (f.kind != EFieldKind::Field) {
            return false;
        } else {
            return stored_layout::IsAnswerPiece(stored_layout::SLOT_OF<I>) &&
                   pField == static_cast<CByteField SPackageInfo::*>(f.pMember);
        }
    });
}

// The list record's fields a record kept so keeps, a bit each (1 << the
// field's index in its table): all a decode for such a record reads
// (DecodeSome).
constexpr uint64_t KeptListFields(EKept kept) {
    using namespace stored_layout;
    uint64_t qwFields = 0;
    for (size_t i = 0; i < FIELD_COUNT<CPackageInfo>; ++i) {
        const ESlot slot = SlotKind(FIELD_INFOS<CPackageInfo>[i].kind);
        const bool bKept = kept == EKept::Whole || i == FieldNamed("PkgId") || i == FieldNamed("PkgType") ||
                           (slot == ESlot::Piece && IsAnswerPiece(ListSlots(slot, i)));
        if (bKept) qwFields |= uint64_t(1) << i;
    }
    return qwFields;
}

class CStoredInfo {
public:
    using allocator_type = std::pmr::polymorphic_allocator<char>;

    // Keeps info, or what `kept` says of it, in alloc's store, as a map in
    // an arena builds its entries. Raises std::bad_alloc.
    CStoredInfo(std::allocator_arg_t, const allocator_type& alloc, const SPackageInfo& info,
                EKept kept = EKept::Whole);
    // Holds no record until the first Store: a place kept for one.
    CStoredInfo(std::allocator_arg_t, const allocator_type& alloc, EKept kept)
        : m_pStore(alloc.resource()), m_kept(kept) {}
    ~CStoredInfo() { Free(); }
    // Entries stay where the map built them; nodes change maps whole.
    CStoredInfo(const CStoredInfo&) = delete;
    CStoredInfo& operator=(const CStoredInfo&) = delete;

    // Keeps info instead, as much of it as this record keeps. Raises
    // std::bad_alloc; then it keeps what it kept.
    void Store(const SPackageInfo& info);
    // Assigns the kept record to info: a record kept for its answer fields
    // as a default record with those fields set. Raises std::bad_alloc.
    void Load(SPackageInfo& info) const;
    // Assigns what it keeps to info, leaving the rest of info as it was (a
    // record kept whole: all of it, as Load): for a caller that keeps the
    // record again as this kind, which reads nothing else of it. Raises
    // std::bad_alloc.
    void LoadKept(SPackageInfo& info) const;

    // Whether it holds a record: every call below but Store needs one.
    bool HasRecord() const { return m_pBlock != nullptr; }
    // Holds none any more; its block goes back to the store.
    void Clear() noexcept { Free(); }

    EKept GetKept() const { return m_kept; }
    uint32_t GetId() const;
    int8_t GetType() const;
    // PkgName's text.
    std::string_view GetName() const { return Piece(stored_layout::NAME_PIECE); }
    // What GetPkgFullPath answers with: the text of the answer field
    // (AnswerFieldOf), its trailing zero bytes left out; false for none.
    bool GetAnswer(std::string_view& answer) const;

private:
    const stored_layout::SWholeHead& Whole() const { return *reinterpret_cast<const stored_layout::SWholeHead*>(m_pBlock); }
    const stored_layout::SAnswerHead& Answer() const {
        return *reinterpret_cast<const stored_layout::SAnswerHead*>(m_pBlock);
    }
    size_t HeadSize() const;
    // The lengths of the pieces the block holds, and their count.
    const uint32_t* Lengths(size_t& nCount) const;
    // A piece by its slot among a whole record's; empty when not kept.
    std::string_view Piece(size_t nPiece) const;
    size_t BlockSize() const;
    void Free() noexcept;

    char* m_pBlock = nullptr;  // its head, then the pieces back to back; null while it holds none
    std::pmr::memory_resource* m_pStore;
    EKept m_kept;
};

// A default record (SPackageInfo's) as a record kept so keeps it.
const CStoredInfo& DefaultStored(EKept kept);
