/*
 * Converts single records between their structs and JSON objects, and renders field bytes for
 * tables. RecordFromJson walks a JSON object's members and matches each by name to a field
 * descriptor. It converts the value with NumberOf, TypeOf, SetTextField or SetByteField according
 * to the field's kind. RecordToJson walks the same descriptors the other way. Bytes travel as
 * plain strings when printable ASCII and as {"hex": ...} otherwise. Failures raise
 * CJsonFormatError naming the field, and warnings are added to the caller's vector.
 */
#include "ListJson.h"

#include <cstring>

namespace {
// Printable means 0x20..0x7E; an empty range counts as printable.
bool IsPrintable(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

// Two lower-case digits per byte: {0x4A, 0x00} gives "4a00".
std::string ToHex(const uint8_t* p, size_t n) {
    static const char s_szDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += s_szDigits[p[i] >> 4];
        s += s_szDigits[p[i] & 15];
    }
    return s;
}

// Accepts digits in either case: "4A" and "4a" both give the byte 0x4A.
std::string FromHex(const std::string& strHex, const std::string& strWhere) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw CJsonFormatError(strWhere + ": \"hex\" holds a character that is no hex digit");
    };
    // An odd length is refused before any digit is read.
    if (strHex.size() % 2) throw CJsonFormatError(strWhere + ": \"hex\" needs an even number of digits");
    std::string s;
    for (size_t i = 0; i < strHex.size(); i += 2) s += char(digit(strHex[i]) << 4 | digit(strHex[i + 1]));
    return s;
}

// The bytes a JSON value stands for, and whether they came from a string.
// A string's bytes are its UTF-8; the list holds them as they are, and a
// host reads them in its ANSI code page, where only ASCII means the same.
std::string BytesOf(const CJson& j, const std::string& strWhere, bool& bText, std::vector<std::string>& vecWarnings) {
    if (j.is_string()) {
        bText = true;
        const std::string& s = j.get_ref<const std::string&>();
        // Only one warning per field, at the first byte of 0x80 or above; the bytes are stored as
        // given.
        for (unsigned char c : s) {
            if (c < 0x80) continue;
            vecWarnings.push_back(strWhere + ": non-ASCII text is stored as its UTF-8 bytes, but hosts read the "
                                             "list's texts as ANSI; give the code page's bytes as {\"hex\": \"...\"}");
            break;
        }
        return s;
    }
    // The object must hold just the one member "hex", and it must be a string.
    if (j.is_object() && j.size() == 1 && j.contains("hex") && j["hex"].is_string()) {
        bText = false;
        return FromHex(j["hex"].get<std::string>(), strWhere);
    }
    throw CJsonFormatError(strWhere + ": expected a string or {\"hex\": \"...\"}");
}

// bTerminated: the file keeps the terminator byte (package records); the
// extension record's fields hold one byte fewer in the file than in memory.
void SetTextField(char* pField, uint32_t nFileSize, bool bTerminated, const CJson& j, const std::string& strWhere,
                  std::vector<std::string>& vecWarnings) {
    bool bText = false;
    const std::string s = BytesOf(j, strWhere, bText, vecWarnings);
    // Text in a terminated field leaves room for the terminator, while hex may fill the field. For
    // a 32-byte terminated field, text may be at most 31 bytes and hex at most 32.
    const size_t nMax = bText && bTerminated ? nFileSize - 1 : nFileSize;
    if (s.size() > nMax)
        throw CJsonFormatError(strWhere + ": " + std::to_string(s.size()) + " bytes, at most " +
                               std::to_string(nMax) + " fit");
    // A text with a zero byte is refused, so zero bytes come in only through the hex form.
    if (bText && memchr(s.data(), 0, s.size()))
        throw CJsonFormatError(strWhere + ": a text holds no zero byte; use {\"hex\": ...}");
    // Clearing first leaves the bytes past the value zero, up to the file size.
    memset(pField, 0, nFileSize);
    memcpy(pField, s.data(), s.size());
}

void SetByteField(CByteField& field, const CJson& j, const std::string& strWhere,
                  std::vector<std::string>& vecWarnings) {
    bool bText = false;
    const std::string s = BytesOf(j, strWhere, bText, vecWarnings);
    if (bText)
        field.AssignText(s.data(), s.size());
    else
        field.Assign(s.data(), uint32_t(s.size()));
}

// Accepts 0..0xFFFFFFFF, and negatives down to INT32_MIN stored in two's complement, so -1 becomes
// 0xFFFFFFFF. nlohmann parses non-negative integers as unsigned, so the first branch takes them; a
// float is refused.
uint32_t NumberOf(const CJson& j, const std::string& strWhere) {
    if (j.is_number_unsigned()) {
        const auto n = j.get<uint64_t>();
        if (n <= 0xFFFFFFFFu) return uint32_t(n);
    } else if (j.is_number_integer()) {
        const auto n = j.get<int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) return uint32_t(int32_t(n));
    } else {
        throw CJsonFormatError(strWhere + ": expected an integer");
    }
    throw CJsonFormatError(strWhere + ": out of the 32-bit range");
}

// Takes both signed and unsigned byte spellings: 200 and -56 store the same byte.
int8_t TypeOf(const CJson& j, const std::string& strWhere) {
    if (!j.is_number_integer()) throw CJsonFormatError(strWhere + ": expected an integer");
    const auto n = j.get<int64_t>();
    if (n < -128 || n > 255) throw CJsonFormatError(strWhere + ": out of the byte range -128..255");
    return int8_t(uint8_t(n));
}

// Returns a string only when the text is printable, every byte after it is zero, and a terminated
// field still has its terminator.
CJson TextToJson(const char* pField, size_t nFileSize, bool bTerminated) {
    const auto* p = reinterpret_cast<const uint8_t*>(pField);
    const size_t nText = strnlen(pField, nFileSize);
    bool bZeroTail = true;
    for (size_t i = nText; i < nFileSize; ++i) bZeroTail = bZeroTail && p[i] == 0;
    // A package text of full size has no terminator: only the hex form says so.
    const bool bFits = nText < nFileSize || !bTerminated;
    if (bZeroTail && bFits && IsPrintable(p, nText)) return std::string(pField, nText);
    // Hex covers up to the last nonzero byte, and SetTextField's clearing restores the dropped
    // zeros. An 8-byte terminated field full of 'A' gives {"hex":"4141414141414141"}, which reads
    // back because hex may fill the field.
    size_t nLast = nFileSize;
    while (nLast && p[nLast - 1] == 0) --nLast;
    return CJson{{"hex", ToHex(p, nLast)}};
}

// A string only when the field ends in one zero byte with printable bytes before it; an empty
// field gives {"hex":""}.
CJson FieldToJson(const CByteField& field) {
    const uint32_t n = field.GetLength();
    const uint8_t* p = field.GetData();
    if (n >= 1 && p[n - 1] == 0 && IsPrintable(p, n - 1)) return std::string(reinterpret_cast<const char*>(p), n - 1);
    return CJson{{"hex", ToHex(p, n)}};
}

std::string Where(const char* pszField) { return std::string("field ") + pszField; }

// A record without its id would be built as id 0, which no host asks for.
template <class TFn>
void ForEachMember(const CJson& j, TFn fn) {
    if (!j.is_object()) throw CJsonFormatError("a record must be a JSON object");
    // A member that the callback does not claim is an unknown field. PkgId is checked after all
    // members, so an unknown name is reported first.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!fn(it.key(), it.value())) throw CJsonFormatError("unknown field \"" + BytesForTable(it.key()) + "\"");
    if (!j.contains("PkgId")) throw CJsonFormatError("no PkgId: every record needs its package id");
}
}  // namespace

namespace {
// The id is written as the unsigned number it is; every other number as the
// signed one the list's producers write.
static_assert(FieldIndex<CPackageInfo>("PkgId", 5) == 0 && FieldIndex<CPackageExInfo>("PkgId", 5) == 0,
              "the id is each record's first field");

// A text field is terminated in the file when the file keeps its whole
// in-memory size (package records); the extension file keeps one byte fewer.
template <class TRecord>
TRecord RecordFromJson(const CJson& j, std::vector<std::string>& vecWarnings) {
    TRecord record;
    ForEachMember(j, [&](const std::string& strKey, const CJson& v) {
        // The callback returns true only for the descriptor whose name matches, and ForEachMember
        // reads that as a known field.
        return AnyField<TRecord>([&](auto i) {
            constexpr auto f = DescAt<TRecord, decltype(i)::value>();
            if (strKey != f.pszName) return false;
            auto& m = record.*f.pMember;
            // A text field counts as terminated when its file size equals its in-memory size.
            if constexpr (f.kind == EFieldKind::Number)
                m = NumberOf(v, Where(f.pszName));
            else if constexpr (f.kind == EFieldKind::Byte)
                m = TypeOf(v, Where(f.pszName));
            else if constexpr (f.kind == EFieldKind::Text)
                SetTextField(m, f.dwFileSize, f.dwFileSize == sizeof(m), v, Where(f.pszName), vecWarnings);
            else
                SetByteField(m, v, Where(f.pszName), vecWarnings);
            return true;
        });
    });
    return record;
}

template <class TRecord>
CJson RecordToJson(const TRecord& record) {
    CJson j;
    ForEachField<TRecord>([&](auto i) {
        constexpr auto f = DescAt<TRecord, decltype(i)::value>();
        const auto& v = record.*f.pMember;
        // A Number field holding 0xFFFFFFFF is written as -1, which NumberOf maps back to the same
        // bits; a Byte goes out as int.
        if constexpr (decltype(i)::value == 0)
            j[f.pszName] = v;
        else if constexpr (f.kind == EFieldKind::Number)
            j[f.pszName] = int32_t(v);
        else if constexpr (f.kind == EFieldKind::Byte)
            j[f.pszName] = int(v);
        else if constexpr (f.kind == EFieldKind::Text)
            j[f.pszName] = TextToJson(v, f.dwFileSize, f.dwFileSize == sizeof(v));
        else
            j[f.pszName] = FieldToJson(v);
    });
    return j;
}
}  // namespace

CPackageInfo PackageFromJson(const CJson& j, std::vector<std::string>& vecWarnings) {
    return RecordFromJson<CPackageInfo>(j, vecWarnings);
}

CPackageExInfo PackageExFromJson(const CJson& j, std::vector<std::string>& vecWarnings) {
    return RecordFromJson<CPackageExInfo>(j, vecWarnings);
}

// Every document starts with its "format" version.
CJson NewJsonDocument() { return CJson{{"format", LIST_JSON_FORMAT}}; }

CJson PackageToJson(const CPackageInfo& info) { return RecordToJson(info); }

CJson PackageExToJson(const CPackageExInfo& exInfo) { return RecordToJson(exInfo); }

namespace {
// Trailing zeros are dropped, and other bytes outside 0x20..0x7E become \xHH in upper case, so the
// bytes 41 01 00 show as A\x01.
std::string Escaped(const uint8_t* p, size_t n) {
    while (n && p[n - 1] == 0) --n;
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] <= 0x7E) {
            s += char(p[i]);
        } else {
            char szHex[8];
            snprintf(szHex, sizeof(szHex), "\\x%02X", p[i]);
            s += szHex;
        }
    }
    return s;
}
}  // namespace

std::string FieldForTable(const CByteField& field) { return Escaped(field.GetData(), field.GetLength()); }

std::string TextForTable(const char* pszField, size_t nSize) {
    // Stops at the first zero byte or at nSize.
    return Escaped(reinterpret_cast<const uint8_t*>(pszField), strnlen(pszField, nSize));
}

std::string BytesForTable(const std::string& strBytes) {
    return Escaped(reinterpret_cast<const uint8_t*>(strBytes.data()), strBytes.size());
}

// Unlike FieldToJson, no terminator is expected: if every byte is printable the result is a
// string, else hex of all the bytes.
CJson BytesToJson(const std::string& strBytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(strBytes.data());
    if (IsPrintable(p, strBytes.size())) return strBytes;
    return CJson{{"hex", ToHex(p, strBytes.size())}};
}
