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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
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
}  // namespace stored_layout

class CStoredInfo {
public:
    using allocator_type = std::pmr::polymorphic_allocator<char>;

    // Keeps info in alloc's store, as a map in an arena builds its entries.
    // Raises std::bad_alloc.
    CStoredInfo(std::allocator_arg_t, const allocator_type& alloc, const SPackageInfo& info);
    ~CStoredInfo() { Free(); }
    // Entries stay where the map built them; nodes change maps whole.
    CStoredInfo(const CStoredInfo&) = delete;
    CStoredInfo& operator=(const CStoredInfo&) = delete;

    // Keeps info instead. Raises std::bad_alloc; then it keeps what it kept.
    void Store(const SPackageInfo& info);
    // Assigns the kept record to info. Raises std::bad_alloc.
    void Load(SPackageInfo& info) const;

    uint32_t GetId() const { return m_adwNumbers[ID_SLOT]; }
    int8_t GetType() const { return m_acBytes[TYPE_SLOT]; }
    // PkgName's text.
    std::string_view GetName() const { return Piece(NAME_PIECE); }
    // What GetPkgFullPath answers with: the text of the answer field
    // (AnswerFieldOf), its trailing zero bytes left out; false for none.
    bool GetAnswer(std::string_view& answer) const;

private:
    static constexpr size_t ID_SLOT = stored_layout::SLOT_OF<stored_layout::FieldNamed("PkgId")>;
    static constexpr size_t TYPE_SLOT = stored_layout::SLOT_OF<stored_layout::FieldNamed("PkgType")>;
    static constexpr size_t NAME_PIECE = stored_layout::SLOT_OF<stored_layout::FieldNamed("PkgName")>;
    static constexpr size_t PATH_PIECE = stored_layout::SLOT_OF<stored_layout::FieldNamed("PkgPath")>;
    static constexpr size_t VDISK_PIECE = stored_layout::SLOT_OF<stored_layout::FieldNamed("VDiskPath")>;

    std::string_view Piece(size_t nPiece) const;
    size_t BlockSize() const;
    void Free() noexcept;

    uint32_t m_adwNumbers[stored_layout::NUMBERS];  // the list record's, then the added ones
    uint32_t m_adwLengths[stored_layout::PIECES];   // of the pieces in m_pBlock, in the same order
    char* m_pBlock = nullptr;                       // the pieces back to back; null when all are empty
    std::pmr::memory_resource* m_pStore;
    int8_t m_acBytes[stored_layout::BYTES];
};
