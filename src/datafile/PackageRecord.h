// The list records: the package record as the menu and store lists hold it
// (CPackageInfo) and the extension record (CPackageExInfo). Plain values
// that own their bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// A length and an owned buffer of exactly that many bytes. A field holding a
// text holds it with one zero byte, so a length of 0 or 1 is an empty text.
//
// Fields of up to 40 bytes keep them inline: every default record holds four
// one-byte fields, and most paths and addresses are short, so a heap block
// per field cost the load two allocations and two frees per record (and the
// allocator's consolidation of them). Four such fields stay well within the
// catalogue's memory budget per record.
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
        if (this != &other) {
            Free();
            Take(other);
        }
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
    void Take(CByteField& other) {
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

class CPackageInfo {
public:
    CPackageInfo();
    // Copies every field unchanged: the text fields byte for byte.
    CPackageInfo(const CPackageInfo& other) = default;
    CPackageInfo(CPackageInfo&&) noexcept = default;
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

// The text held in a byte field: its bytes without the trailing zero bytes.
std::string FieldToText(const CByteField& field);
// The length of that text.
uint32_t FieldTextLength(const CByteField& field);

// Copies a zero-terminated text of at most nSize - 1 characters into a field
// of nSize bytes and zero-fills the rest; the last byte is always zero.
void CopyTextField(char* pszDest, uint32_t nSize, const char* pszSource, uint32_t nSourceSize);

// Leaves each text field as assignment from a record would: its text up to
// the first zero byte, zeros after it, the last byte zero. For a record
// decoded straight into its place rather than assigned there.
void TidyTextFields(CPackageInfo& info);
