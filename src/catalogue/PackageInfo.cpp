#include "catalogue/PackageInfo.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "log/Logger.h"
#include "platform/AnsiText.h"

// Which extension fields reach the catalogue's record is decided here, field
// by field; PkgExAttr and ExtParams do not.
static_assert(FIELD_COUNT<CPackageExInfo> == 12, "a new extension field: say here whether it applies");

void ApplyExInfo(SPackageInfo& info, const CPackageExInfo& exInfo) {
    info.PkgId = exInfo.PkgId;
    info.PkgAttr1 = exInfo.PkgAttr1;
    CopyTextField(info.PkgName, sizeof(info.PkgName), exInfo.PkgName, sizeof(exInfo.PkgName));
    CopyTextField(info.PkgIDCClass, sizeof(info.PkgIDCClass), exInfo.PkgIDCClass, sizeof(exInfo.PkgIDCClass));
    info.MenuMainExe.assign(exInfo.MainExe, strnlen(exInfo.MainExe, sizeof(exInfo.MainExe)));
    CopyTextField(info.RunExe, sizeof(info.RunExe), exInfo.RunExe, sizeof(exInfo.RunExe));
    info.PkgAttr2 = exInfo.PkgAttr2;
    info.PkgType = exInfo.PkgType;
    info.PkgNewVer = exInfo.PkgNewVer;
    info.PkgAttr3 = exInfo.PkgAttr3;
    CopyTextField(info.MainExe, sizeof(info.MainExe), info.MenuMainExe.c_str(),
                  uint32_t(info.MenuMainExe.size() + 1));
}

namespace {
// A byte field's text up to its first zero byte, never past its length; a
// field of length 0 prints as the formatter's null text.
std::string FieldPrintable(const CByteField& field, bool& bNull) {
    bNull = field.GetLength() == 0;
    if (bNull) return std::string();
    const auto* p = reinterpret_cast<const char*>(field.GetData());
    return std::string(p, strnlen(p, field.GetLength()));
}

// The dump line as operators know it. Each "Name(%x)" shows the package
// record's field of that name, found in the record's field table when this
// is compiled and printed by its kind: numbers signed, texts as their text.
constexpr char DUMP_FORMAT[] =
    "PkgId(%d), PkgName(%s), PkgNewVer(%d), MainExe(%s), RunExe(%s), PkgIDCClass(%s), PkgIDCVer(%d), "
    "PkgIdxCRC(%d), PkgLocalClass(%d), PkgLocalVer(%d), PkgPath(%s), PkgType(%d), SmallUrl(%s), "
    "LargeUrl(%s), VDiskPath(%s), VDiskUpdateDate(%d)";

struct SDumpField {
    size_t nIndex;     // in the record's table
    char cConversion;  // the format's, after its '%'
};

constexpr size_t DumpFieldCount() {
    size_t n = 0;
    for (const char* p = DUMP_FORMAT; *p; ++p) n += *p == '(';
    return n;
}

constexpr std::array<SDumpField, DumpFieldCount()> DumpFields() {
    std::array<SDumpField, DumpFieldCount()> aFields{};
    size_t nField = 0, nNameStart = 0;
    for (size_t i = 0; DUMP_FORMAT[i]; ++i) {
        if (DUMP_FORMAT[i] == '(') {
            aFields[nField].nIndex = FieldIndex<CPackageInfo>(DUMP_FORMAT + nNameStart, i - nNameStart);
            aFields[nField].cConversion = DUMP_FORMAT[i + 1] == '%' ? DUMP_FORMAT[i + 2] : 0;
            ++nField;
        } else if (DUMP_FORMAT[i] == ' ') {
            nNameStart = i + 1;
        }
    }
    return aFields;
}
constexpr auto DUMP_FIELDS = DumpFields();

constexpr bool DumpFieldsMatchTheTable() {
    for (const SDumpField& d : DUMP_FIELDS) {
        if (d.nIndex >= FIELD_COUNT<CPackageInfo>) return false;
        const EFieldKind kind = FIELD_INFOS<CPackageInfo>[d.nIndex].kind;
        const bool bNumber = kind == EFieldKind::Number || kind == EFieldKind::Byte;
        if (d.cConversion != (bNumber ? 'd' : 's')) return false;
    }
    return true;
}
static_assert(DumpFieldsMatchTheTable(), "the dump line names record fields, each with its kind's conversion");

// A text for the line, alive until the log call has returned.
struct SDumpText {
    std::string str;
    bool bNull;
};

template <size_t I>
auto DumpValue(const CPackageInfo& info) {
    constexpr auto f = DescAt<CPackageInfo, I>();
    const auto& member = info.*f.pMember;
    if constexpr (f.kind == EFieldKind::Number || f.kind == EFieldKind::Byte) {
        return int(member);
    } else if constexpr (f.kind == EFieldKind::Text) {
        // Text fields decoded from a file may lack their zero byte; never read past them.
        return SDumpText{TextOf(member, sizeof(member)), false};
    } else {
        bool bNull = false;
        std::string str = FieldPrintable(member, bNull);
        return SDumpText{std::move(str), bNull};
    }
}

int DumpArg(int n) { return n; }
const char* DumpArg(const SDumpText& text) { return text.bNull ? "(null)" : text.str.c_str(); }

template <size_t... J>
void DumpFieldsOf(const CPackageInfo& info, std::index_sequence<J...>) {
    LOG_PRINT(Info, DUMP_FORMAT, DumpArg(DumpValue<DUMP_FIELDS[J].nIndex>(info))...);
}
}  // namespace

void DumpPkgInfo(const SPackageInfo& info) { DumpFieldsOf(info, std::make_index_sequence<DUMP_FIELDS.size()>{}); }
