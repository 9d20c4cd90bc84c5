// The list records: the package record as the menu and store lists hold it
// (CPackageInfo) and the extension record (CPackageExInfo), plain values that
// own their bytes; and, beside each, its one table of fields in file order,
// which the decoder, the skip, the record sizes, assignment, the catalogue's
// dump line and the tools' encoder and walk all run off. A field is added in
// its table and nowhere else.
//
// Encoding: 32-bit numbers big-endian, texts in fixed zero-padded byte runs,
// byte fields as a 32-bit big-endian length and that many bytes, packed with
// no gaps and no alignment.
//
// Package record (CPackageInfo), L = sum of its four byte-field lengths:
//   0 PkgId 4 | 4 PkgAttr1 4 | 8 PkgName 33 | 41 PkgIDCClass 65 |
//   106 PkgLocalClass 4 | 110 MainExe 65 | 175 RunExe 65 | 240 PkgAttr2 4 |
//   244 PkgType 1 | 245 PkgIDCVer 4 | 249 PkgNewVer 4 | 253 PkgLocalVer 4 |
//   257 PkgIdxCRC 4 | 261 PkgAttr3 4 | 265 PkgAttr4 4 | 269 VDiskUpdateDate 4 |
//   273 PkgPath, VDiskPath, LargeUrl, SmallUrl: each a length word and bytes |
//   289+L PkgExtra1..PkgExtra5, 4 each.          Smallest record: 309 bytes.
// Extension record (CPackageExInfo), E = length of ExtParams:
//   0 PkgId 4 | 4 PkgAttr1 4 | 8 PkgName 32 | 40 PkgIDCClass 64 |
//   104 MainExe 64 | 168 RunExe 64 | 232 PkgAttr2 4 | 236 PkgType 1 |
//   237 PkgNewVer 4 | 241 PkgExAttr 4 | 245 PkgAttr3 4 | 249 ExtParams 4+E.
//                                                 Smallest record: 253 bytes.
// The extension record's texts are one byte shorter in the file than in
// memory, so the in-memory field's last byte stays zero; and its PkgNewVer
// comes before PkgExAttr in the file, the reverse of the record's order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

// A length and an owned buffer of exactly that many bytes. A field holding a
// text holds it with one zero byte, so a length of 0 or 1 is an empty text.
//
// Fields of up to 40 bytes keep them inline: every default record holds four
// one-byte fields, and most paths and addresses are short, so a heap block
// per field cost a decode two allocations and two frees per record. A
// record kept for long is not kept in this form: the catalogue keeps its
// records by their lengths (StoredInfo.h).
class CByteField {
public:
    CByteField() = default;  // length 0, no buffer
    ~CByteField() { Free(); }
    CByteField(const CByteField& other) { Assign(other.GetData(), other.GetLength()); }
    CByteField& operator=(const CByteField& other) {
        if (this != &other) Assign(other.GetData(), other.GetLength());
        return *this;
    }
    CByteField(CByteField&& other) noexcept { Take(other); }
    CByteField& operator=(CByteField&& other) noexcept {
        if (this == &other) return *this;
        Free();
        Take(other);
        return *this;
    }

    // Replaces the contents by a copy of n bytes (n = 0 leaves no buffer).
    // Raises std::bad_alloc; then the field is empty.
    void Assign(const void* pData, uint32_t dwLength);
    // A buffer of n bytes for the caller to fill (contents unspecified).
    uint8_t* Reset(uint32_t dwLength);
    // The text's bytes followed by one zero byte.
    void AssignText(const char* pszText, size_t nLength);

    uint32_t GetLength() const { return m_dwLength; }
    const uint8_t* GetData() const {
        return m_dwLength == 0 ? nullptr : m_dwLength <= INLINE_SIZE ? m_abInline : m_pHeap;
    }

    bool operator==(const CByteField& other) const;

private:
    static constexpr uint32_t INLINE_SIZE = 40;

    void Free() {
        if (m_dwLength > INLINE_SIZE) delete[] m_pHeap;
        m_dwLength = 0;
    }
    void Take(CByteField& other) noexcept {
        m_dwLength = other.m_dwLength;
        if (m_dwLength > INLINE_SIZE)
            m_pHeap = other.m_pHeap;
        else if (m_dwLength)
            memcpy(m_abInline, other.m_abInline, m_dwLength);
        other.m_dwLength = 0;
    }

    uint32_t m_dwLength = 0;
    union {
        uint8_t* m_pHeap;
        uint8_t m_abInline[INLINE_SIZE];
    };
};

constexpr uint32_t PKG_NAME_SIZE = 33;   // 32 characters and a zero byte
constexpr uint32_t PKG_TEXT_SIZE = 65;   // 64 characters and a zero byte
// The extension file keeps no terminator byte.
constexpr uint32_t PKG_EX_NAME_FILE_SIZE = PKG_NAME_SIZE - 1;
constexpr uint32_t PKG_EX_TEXT_FILE_SIZE = PKG_TEXT_SIZE - 1;
constexpr uint32_t FILE_NUMBER_SIZE = 4;  // a 32-bit number, and a byte field's length word

class CPackageInfo {
public:
    CPackageInfo();
    // Copies every field unchanged: the text fields byte for byte.
    CPackageInfo(const CPackageInfo& other) = default;
    CPackageInfo(CPackageInfo&&) = default;
    // Copies the text fields as terminated texts (a field without a zero byte
    // loses its last character) and deep-copies the byte fields.
    CPackageInfo& operator=(const CPackageInfo& other);
    // As the copy assignment, but takes the byte fields' buffers instead of
    // copying them; `other` is left fit only to be assigned or destroyed.
    CPackageInfo& operator=(CPackageInfo&& other);
    ~CPackageInfo() = default;

    uint32_t PkgId = 0;
    uint32_t PkgAttr1 = 0;
    char PkgName[PKG_NAME_SIZE] = {};
    char PkgIDCClass[PKG_TEXT_SIZE] = {};
    uint32_t PkgLocalClass = 0;
    char MainExe[PKG_TEXT_SIZE] = {};
    char RunExe[PKG_TEXT_SIZE] = {};
    uint32_t PkgAttr2 = 0;
    int8_t PkgType = 0;
    uint32_t PkgIDCVer = 0;
    uint32_t PkgNewVer = 0;
    uint32_t PkgLocalVer = 0;
    uint32_t PkgIdxCRC = 0;
    uint32_t PkgAttr3 = 0;
    uint32_t PkgAttr4 = 0;
    uint32_t VDiskUpdateDate = 0;
    CByteField PkgPath;    // default: one zero byte
    CByteField VDiskPath;  // default: one zero byte
    CByteField LargeUrl;   // default: one zero byte
    CByteField SmallUrl;   // default: one zero byte
    uint32_t PkgExtra1 = 0;
    uint32_t PkgExtra2 = 0;
    uint32_t PkgExtra3 = 0;
    uint32_t PkgExtra4 = 0;
    uint32_t PkgExtra5 = 0;
};

class CPackageExInfo {
public:
    uint32_t PkgId = 0;
    uint32_t PkgAttr1 = 0;
    char PkgName[PKG_NAME_SIZE] = {};
    char PkgIDCClass[PKG_TEXT_SIZE] = {};
    char MainExe[PKG_TEXT_SIZE] = {};
    char RunExe[PKG_TEXT_SIZE] = {};
    uint32_t PkgAttr2 = 0;
    int8_t PkgType = 0;
    uint32_t PkgExAttr = 0;
    uint32_t PkgNewVer = 0;
    uint32_t PkgAttr3 = 0;
    CByteField ExtParams;  // default: empty, unlike the package record's fields
};

// How a field lies in the file and what it is decoded into.
enum class EFieldKind : uint8_t {
    Number,  // uint32_t: 4 bytes, big-endian
    Byte,    // int8_t: one byte
    Text,    // char[N]: a fixed run of raw bytes, N or fewer in the file
    Field,   // CByteField: a length word, then that many bytes
};

// One field as the file lays it out: its name (the dump line's and the
// tools'), its kind, its size in the file (for a byte field, the length word
// alone) and the record member it is decoded into.
template <class TRecord, class TMember>
struct TFieldDesc {
    const char* pszName;
    EFieldKind kind;
    uint32_t dwFileSize;
    TMember TRecord::*pMember;
};

template <class TRecord>
constexpr TFieldDesc<TRecord, uint32_t> NumberDesc(const char* pszName, uint32_t TRecord::*pMember) {
    return {pszName, EFieldKind::Number, FILE_NUMBER_SIZE, pMember};
}
template <class TRecord>
constexpr TFieldDesc<TRecord, int8_t> ByteDesc(const char* pszName, int8_t TRecord::*pMember) {
    return {pszName, EFieldKind::Byte, 1, pMember};
}
template <uint32_t FILE_SIZE, class TRecord, size_t N>
constexpr TFieldDesc<TRecord, char[N]> TextDesc(const char* pszName, char (TRecord::*pMember)[N]) {
    static_assert(FILE_SIZE <= N, "a text takes at most its in-memory size in the file");
    return {pszName, EFieldKind::Text, FILE_SIZE, pMember};
}
template <class TRecord>
constexpr TFieldDesc<TRecord, CByteField> FieldDesc(const char* pszName, CByteField TRecord::*pMember) {
    return {pszName, EFieldKind::Field, FILE_NUMBER_SIZE, pMember};
}

// The fields of a record kind in file order: FIELDS, a tuple of TFieldDesc.
template <class TRecord>
struct TRecordLayout;

template <>
struct TRecordLayout<CPackageInfo> {
    using R = CPackageInfo;
    static constexpr auto FIELDS = std::make_tuple(
        NumberDesc("PkgId", &R::PkgId), NumberDesc("PkgAttr1", &R::PkgAttr1),
        TextDesc<PKG_NAME_SIZE>("PkgName", &R::PkgName), TextDesc<PKG_TEXT_SIZE>("PkgIDCClass", &R::PkgIDCClass),
        NumberDesc("PkgLocalClass", &R::PkgLocalClass), TextDesc<PKG_TEXT_SIZE>("MainExe", &R::MainExe),
        TextDesc<PKG_TEXT_SIZE>("RunExe", &R::RunExe), NumberDesc("PkgAttr2", &R::PkgAttr2),
        ByteDesc("PkgType", &R::PkgType), NumberDesc("PkgIDCVer", &R::PkgIDCVer),
        NumberDesc("PkgNewVer", &R::PkgNewVer), NumberDesc("PkgLocalVer", &R::PkgLocalVer),
        NumberDesc("PkgIdxCRC", &R::PkgIdxCRC), NumberDesc("PkgAttr3", &R::PkgAttr3),
        NumberDesc("PkgAttr4", &R::PkgAttr4), NumberDesc("VDiskUpdateDate", &R::VDiskUpdateDate),
        FieldDesc("PkgPath", &R::PkgPath), FieldDesc("VDiskPath", &R::VDiskPath),
        FieldDesc("LargeUrl", &R::LargeUrl), FieldDesc("SmallUrl", &R::SmallUrl),
        NumberDesc("PkgExtra1", &R::PkgExtra1), NumberDesc("PkgExtra2", &R::PkgExtra2),
        NumberDesc("PkgExtra3", &R::PkgExtra3), NumberDesc("PkgExtra4", &R::PkgExtra4),
        NumberDesc("PkgExtra5", &R::PkgExtra5));
};

template <>
struct TRecordLayout<CPackageExInfo> {
    using R = CPackageExInfo;
    static constexpr auto FIELDS = std::make_tuple(
        NumberDesc("PkgId", &R::PkgId), NumberDesc("PkgAttr1", &R::PkgAttr1),
        TextDesc<PKG_EX_NAME_FILE_SIZE>("PkgName", &R::PkgName),
        TextDesc<PKG_EX_TEXT_FILE_SIZE>("PkgIDCClass", &R::PkgIDCClass),
        TextDesc<PKG_EX_TEXT_FILE_SIZE>("MainExe", &R::MainExe),
        TextDesc<PKG_EX_TEXT_FILE_SIZE>("RunExe", &R::RunExe), NumberDesc("PkgAttr2", &R::PkgAttr2),
        ByteDesc("PkgType", &R::PkgType), NumberDesc("PkgNewVer", &R::PkgNewVer),
        NumberDesc("PkgExAttr", &R::PkgExAttr), NumberDesc("PkgAttr3", &R::PkgAttr3),
        FieldDesc("ExtParams", &R::ExtParams));
};

template <class TRecord>
constexpr size_t FIELD_COUNT = std::tuple_size_v<decltype(TRecordLayout<TRecord>::FIELDS)>;

// Field I's descriptor, a constant: its member and size fold into the code
// that walks the table.
template <class TRecord, size_t I>
constexpr auto DescAt() {
    return std::get<I>(TRecordLayout<TRecord>::FIELDS);
}

// Calls fn(std::integral_constant<size_t, I>{}) for each field I in file
// order until a call returns true; true when one did. With the index a
// constant, fn reaches its field's descriptor at compile time (DescAt), so
// each call compiles to the code a hand-written line for that field would.
template <class TRecord, class TFn, size_t... I>
constexpr bool AnyFieldOf(TFn& fn, std::index_sequence<I...>) {
    return (fn(std::integral_constant<size_t, I>{}) || ...);
}
template <class TRecord, class TFn>
constexpr bool AnyField(TFn&& fn) {
    return AnyFieldOf<TRecord>(fn, std::make_index_sequence<FIELD_COUNT<TRecord>>{});
}
template <class TRecord, class TFn>
constexpr void ForEachField(TFn&& fn) {
    AnyField<TRecord>([&fn](auto i) {
        fn(i);
        return false;
    });
}

// The table without its members, for walks at run time (the tools' walk).
struct SFieldInfo {
    const char* pszName;
    EFieldKind kind;
    uint32_t dwFileSize;
};
template <class TRecord>
inline constexpr std::array<SFieldInfo, FIELD_COUNT<TRecord>> FIELD_INFOS = std::apply(
    [](const auto&... f) { return std::array<SFieldInfo, sizeof...(f)>{SFieldInfo{f.pszName, f.kind, f.dwFileSize}...}; },
    TRecordLayout<TRecord>::FIELDS);

// The index of the field named pszName (nLength characters), or FIELD_COUNT.
template <class TRecord>
constexpr size_t FieldIndex(const char* pszName, size_t nLength) {
    for (size_t i = 0; i < FIELD_COUNT<TRecord>; ++i) {
        const char* p = FIELD_INFOS<TRecord>[i].pszName;
        size_t n = 0;
        while (n < nLength && p[n] && p[n] == pszName[n]) ++n;
        if (n == nLength && !p[n]) return i;
    }
    return FIELD_COUNT<TRecord>;
}

// Smallest encoded size of a record: every byte field empty.
template <class TRecord>
constexpr uint32_t RecordMinSize() {
    uint32_t dwSize = 0;
    for (const SFieldInfo& f : FIELD_INFOS<TRecord>) dwSize += f.dwFileSize;
    return dwSize;
}
constexpr uint32_t PKG_RECORD_MIN_SIZE = RecordMinSize<CPackageInfo>();
constexpr uint32_t PKG_EX_RECORD_MIN_SIZE = RecordMinSize<CPackageExInfo>();
static_assert(PKG_RECORD_MIN_SIZE == 309 && PKG_EX_RECORD_MIN_SIZE == 253, "the smallest records of the layout above");

// The text held in a byte field: its bytes without the trailing zero bytes.
std::string FieldToText(const CByteField& field);
// The length of that text; of the text in dwLength bytes at pData.
uint32_t FieldTextLength(const CByteField& field);
uint32_t TextLengthOf(const uint8_t* pData, uint32_t dwLength);

// Copies a zero-terminated text of at most nSize - 1 characters into a field
// of nSize bytes and zero-fills the rest; the last byte is always zero.
void CopyTextField(char* pszDest, uint32_t nSize, const char* pszSource, uint32_t nSourceSize);
