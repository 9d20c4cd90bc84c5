/*
 * Builds a list file image from a JSON text, and turns a checked list back into that JSON form.
 * BuildListImage rejects bad UTF-8, parses, and reads the optional "format" and "kind". It then
 * settles the kind and passes the records to BuildRecords. That function converts each record,
 * checks for repeated ids and encodes the payload; the caller then adds the trailer. On bad UTF-8
 * or JSON syntax, CJsonLocator replays the parse through nlohmann's SAX interface to name the
 * record and field where it stopped. ListToJson decodes a payload into the same document form.
 */
#include "ListDocument.h"

#include <cstdio>
#include <map>

#include "ListEncoder.h"

namespace {
// Offset of the first byte that is not well-formed UTF-8 (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or npos.
size_t FirstInvalidUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        size_t nMore = 0;
        // Narrower ranges for the second byte shut out overlong forms, surrogates and code points
        // past U+10FFFF.
        uint8_t lo = 0x80, hi = 0xBF;  // the bounds of the byte after the lead
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Two-byte leads start at C2, because C0 and C1 could only begin overlong forms.
            nMore = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nMore = 2;
            // After E0 the second byte must be A0..BF, which shuts out overlong three-byte forms.
            // After ED it must be 80..9F, which shuts out the surrogates D800..DFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nMore = 3;
            // After F0 the second byte must be 90..BF (no overlong four-byte form); after F4 it
            // must be 80..8F (nothing past U+10FFFF).
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        // The sequence is cut off by the end of the text: e.g. n = 2, i = 0 and nMore = 2.
        if (n - i <= nMore) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        // Bytes after the second are plain continuation bytes, 80..BF.
        for (size_t k = 2; k <= nMore; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += nMore + 1;
    }
    return std::string::npos;
}

// Follows a parse as far as it gets, to say in which record and field it
// stopped: the parser's own message gives only a line and column.
class CJsonLocator : public nlohmann::json_sax<CJson> {
public:
    std::string Where() const;

    // Every scalar value begins and ends at once in its container; returning true lets the parse
    // go on.
    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    // Opening pushes a frame and closing pops it, so m_vecFrames is the path from the root to
    // where the parser stands.
    bool start_object(std::size_t) override { return Open(false); }
    bool start_array(std::size_t) override { return Open(true); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    // The name stays in the current object's frame until the value after it ends.
    bool key(string_t& strKey) override {
        m_vecFrames.back().strKey = strKey;
        m_vecFrames.back().bExpectKey = false;
        return true;
    }
    // Returning false stops the parse, leaving the frames at the place of the error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct SFrame {
        bool bArray = false;
        size_t nItems = 0;        // items begun, in an array
        bool bExpectKey = true;   // in an object: the next string is a name
        std::string strKey;       // in an object: the last name read
    };
    // A value begins: an array counts it.
    void Begin() {
        if (!m_vecFrames.empty() && m_vecFrames.back().bArray) ++m_vecFrames.back().nItems;
    }
    // A value ends: an object then waits for its next name.
    void End() {
        if (!m_vecFrames.empty() && !m_vecFrames.back().bArray) m_vecFrames.back().bExpectKey = true;
    }
    bool Value() {
        Begin();
        End();
        return true;
    }
    bool Open(bool bArray) {
        Begin();
        SFrame frame;
        frame.bArray = bArray;
        m_vecFrames.push_back(frame);
        return true;
    }
    // Pops the finished container, then ends it as a value of its parent.
    bool Close() {
        m_vecFrames.pop_back();
        End();
        return true;
    }
    std::vector<SFrame> m_vecFrames;
};

// Finds the frame of the records array: index 0 for a root array, or 1 when the root object is
// inside its "records" member. If neither, it uses f.size(), which means the records were never
// entered.
std::string CJsonLocator::Where() const {
    const auto& f = m_vecFrames;
    // The records: the document itself when it is an array, else its "records".
    size_t nRecords = f.size();
    if (!f.empty() && f[0].bArray)
        nRecords = 0;
    else if (f.size() > 1 && f[0].strKey == "records" && !f[0].bExpectKey && f[1].bArray)
        nRecords = 1;
    // The stop lies outside the records: in the root's current member, or at the root itself.
    if (nRecords == f.size()) {
        if (!f.empty() && !f[0].bExpectKey) return "\"" + BytesForTable(f[0].strKey) + "\"";
        return "the document";
    }
    // nItems counts records begun, so 0 means the stop lies inside the array before its first
    // record.
    if (f[nRecords].nItems == 0) return "the records";
    std::string str = "record " + std::to_string(f[nRecords].nItems);
    // For example, a stop at {"records":[{"PkgId":1,"Foo": leaves the frames object(records),
    // array(1 item), object(key Foo), which gives "record 1: field Foo". Inside a nested value
    // such as a hex object, the record frame keeps its key, so the field is still named.
    if (f.size() > nRecords + 1 && !f[nRecords + 1].bArray) {
        const SFrame& rec = f[nRecords + 1];
        if (!rec.bExpectKey)
            str += ": field " + BytesForTable(rec.strKey);
        else if (f.size() == nRecords + 2)
            str += ": a field name";
    }
    return str;
}

std::string LocateStop(const std::string& strJson) {
    CJsonLocator locator;
    // The parse result is not used: the locator's frames are what is wanted, whether the parse
    // succeeds or not.
    CJson::sax_parse(strJson, &locator, nlohmann::detail::input_format_t::json, false);
    return locator.Where();
}

std::string LineAndColumn(const std::string& strJson, size_t nOffset) {
    size_t nLine = 1, nColumn = 1;
    for (size_t i = 0; i < nOffset && i < strJson.size(); ++i) {
        if (strJson[i] == '\n') {
            ++nLine;
            nColumn = 1;
        } else {
            ++nColumn;
        }
    }
    return "line " + std::to_string(nLine) + ", column " + std::to_string(nColumn);
}

// A repeated id: what the loader would make of it, in the words of its kind.
std::string DuplicateText(EPkgList kind, size_t nFirst, size_t nThen, uint32_t dwId) {
    std::string str = "records " + std::to_string(nFirst) + " and " + std::to_string(nThen) + " both have PkgId " +
                      std::to_string(dwId);
    if (HoldsPackageRecords(kind))
        return str + ": the catalogue keeps the last, record " + std::to_string(nThen);
    return str + ": the merge applies record " + std::to_string(nThen) + " over what record " +
           std::to_string(nFirst) + " made";
}

// Whether a record kind has a field of this name.
template <class TRecord>
bool HasField(const std::string& strName) {
    // An index at or past FIELD_COUNT means no field of that name.
    return FieldIndex<TRecord>(strName.data(), strName.size()) < FIELD_COUNT<TRecord>;
}

// The record kind of a document without "kind": by the first field name that
// only one kind's table holds.
std::optional<EPkgList> KindFromRecords(const CJson& jRecords) {
    // Non-object records are skipped, and names both tables hold, such as PkgId, decide nothing.
    // The first name held by only one table decides: a package name gives Menu.
    for (const auto& r : jRecords) {
        if (!r.is_object()) continue;
        for (const auto& item : r.items()) {
            const bool bPackage = HasField<CPackageInfo>(item.key());
            const bool bExtension = HasField<CPackageExInfo>(item.key());
            if (bPackage != bExtension) return bPackage ? EPkgList::Menu : EPkgList::Extension;
        }
    }
    return std::nullopt;
}

// Only the fault and the message are set; every other member keeps its default, so strImage is
// empty.
SBuiltList Refused(EBuildFault fault, std::string strProblem) {
    SBuiltList built;
    built.fault = fault;
    built.strProblem = std::move(strProblem);
    return built;
}

// Records into a list payload; ids checked as they come.
template <class TRecord, class TFromJson, class TEncode>
void BuildRecords(const CJson& jRecords, const SBuildOptions& options, SBuiltList& built, TFromJson fromJson,
                  TEncode encode) {
    std::vector<TRecord> vec;
    vec.reserve(jRecords.size());
    std::map<uint32_t, size_t> mapLastRecord;  // id -> the last record number that held it
    for (const auto& r : jRecords) {
        // Record numbers start at 1. A failing record ends the build, so this is also the record's
        // place in the array.
        const size_t nRecord = vec.size() + 1;
        std::vector<std::string> vecWarnings;
        try {
            // A record's warnings are kept only once it converts, each prefixed with its record
            // number.
            vec.push_back(fromJson(r, vecWarnings));
        } catch (const CJsonFormatError& e) {
            built.fault = EBuildFault::BadInput;
            built.strProblem = "record " + std::to_string(nRecord) + ": " + e.what();
            return;
        }
        for (const auto& str : vecWarnings) built.vecWarnings.push_back("record " + std::to_string(nRecord) + ": " + str);
        // emplace leaves an existing entry alone and reports it. With id 5 held first by record 1
        // and then by record 3, it->second is 1.
        const auto [it, bNew] = mapLastRecord.emplace(vec.back().PkgId, nRecord);
        if (!bNew) {
            const std::string str = DuplicateText(built.kind, it->second, nRecord, vec.back().PkgId);
            if (!options.bAllowDuplicates) {
                built.fault = EBuildFault::BadInput;
                built.strProblem = str + "; give --allow-duplicates to build them so";
                return;
            }
            built.vecWarnings.push_back(str);
            // The repeat becomes the last holder, so a third one names this record rather than the
            // first.
            it->second = nRecord;
        }
    }
    built.nRecords = vec.size();
    built.strImage = encode(vec);
}
}  // namespace

// Checks run in order: UTF-8, JSON syntax, "format", "kind", the records' container, the kind,
// then each record. The first failure is returned.
SBuiltList BuildListImage(const std::string& strJson, const SBuildOptions& options) {
    const size_t nBad = FirstInvalidUtf8(strJson);
    if (nBad != std::string::npos) {
        char szByte[8];
        // Only the offending byte's value is shown, as 0x and two hex digits.
        snprintf(szByte, sizeof(szByte), "0x%02X", static_cast<unsigned char>(strJson[nBad]));
        // Locating over the text before the bad byte makes the replayed parse stop just where that
        // byte lies.
        return Refused(EBuildFault::BadInput, LocateStop(strJson.substr(0, nBad)) + ": a byte that is not UTF-8 (" +
                                                  szByte + " at " + LineAndColumn(strJson, nBad) +
                                                  "); JSON text is UTF-8: give other bytes as {\"hex\": \"...\"}");
    }
    CJson j;
    try {
        j = CJson::parse(strJson);
    } catch (const CJson::exception& e) {  // a parse error, or a number beyond any double
        // The parser's message goes through BytesForTable so that no raw input byte reaches the
        // output.
        return Refused(EBuildFault::BadInput, LocateStop(strJson) + ": not JSON: " + BytesForTable(e.what()));
    }

    // A root array is the records itself; a root object must hold them in "records".
    const CJson* pRecords = &j;
    std::optional<EPkgList> kindDoc;
    if (j.is_object()) {
        if (j.contains("format")) {
            const CJson& f = j["format"];
            // A missing "format" is accepted; a present one must be an integer from 1 to
            // LIST_JSON_FORMAT.
            if (!f.is_number_integer() || f.get<int64_t>() < 1)
                return Refused(EBuildFault::BadInput, "\"format\" must be a version number from 1");
            if (f.get<int64_t>() > LIST_JSON_FORMAT)
                return Refused(EBuildFault::BadInput, "\"format\" " + std::to_string(f.get<int64_t>()) +
                                                          " is newer than this pkglist reads (" +
                                                          std::to_string(LIST_JSON_FORMAT) + ")");
        }
        if (j.contains("kind")) {
            // A kind that is not a string, or not a known name, becomes nullopt and is refused.
            kindDoc = j["kind"].is_string() ? ParseKind(j["kind"].get<std::string>()) : std::nullopt;
            if (!kindDoc) return Refused(EBuildFault::BadInput, "\"kind\" must be \"menu\", \"store\" or \"ext\"");
        }
        if (!j.contains("records")) return Refused(EBuildFault::BadInput, "no \"records\" array");
        pRecords = &j["records"];
    }
    if (!pRecords->is_array()) return Refused(EBuildFault::BadInput, "the records must be a JSON array");
    // Only the record family is compared, so two kinds that both hold package records do not
    // contradict; the given kind then wins.
    if (options.kindGiven && kindDoc && HoldsPackageRecords(*options.kindGiven) != HoldsPackageRecords(*kindDoc))
        return Refused(EBuildFault::Usage, std::string("--kind ") + KindText(*options.kindGiven) +
                                               " contradicts the document's kind \"" + KindText(*kindDoc) + "\"");
    // Precedence: --kind, the document's "kind", the records' field names, and last the output
    // file's name.
    std::optional<EPkgList> kind = options.kindGiven ? options.kindGiven : kindDoc;
    if (!kind) kind = KindFromRecords(*pRecords);
    if (!kind) kind = options.kindOfName;
    if (!kind) return Refused(EBuildFault::Usage, "cannot tell the list kind; give --kind menu|store|ext");

    SBuiltList built;
    built.kind = *kind;
    if (HoldsPackageRecords(*kind))
        BuildRecords<CPackageInfo>(*pRecords, options, built, PackageFromJson,
                                   [](const std::vector<CPackageInfo>& v) { return EncodePackageList(v); });
    else
        BuildRecords<CPackageExInfo>(*pRecords, options, built, PackageExFromJson,
                                     [](const std::vector<CPackageExInfo>& v) { return EncodePackageExList(v); });
    // A fault from BuildRecords is returned as it is, with no image.
    if (built.fault != EBuildFault::None) return built;
    // The payload's size is bounded before WithTrailer appends the trailer.
    if (built.strImage.size() > 0xFFFFFFFBu) return Refused(EBuildFault::BadInput, "the list is too large for the format");
    built.strImage = WithTrailer(built.strImage);
    return built;
}

// Records are appended in payload order, so repeated ids all appear, unlike in diff's maps.
CJson ListToJson(const SChecked& c) {
    CJson j = NewJsonDocument();
    j["kind"] = KindText(c.kind);
    j["records"] = CJson::array();
    if (HoldsPackageRecords(c.kind))
        ForEachDecoded<CPackageInfoList>(c.strPayload,
                                         [&](const CPackageInfo& i) { j["records"].push_back(PackageToJson(i)); });
    else
        ForEachDecoded<CPackageExInfoList>(c.strPayload,
                                           [&](const CPackageExInfo& e) { j["records"].push_back(PackageExToJson(e)); });
    return j;
}
