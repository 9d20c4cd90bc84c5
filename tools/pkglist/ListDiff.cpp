/*
 * Compares two list files record by record, or two client view data directories answer by answer,
 * and prints the result as a JSON document or as diff-like text lines. DiffListFiles checks both
 * files and turns each into an id-to-JSON map through RecordsById. It then sorts ids into added,
 * removed and changed, and prints the text form from that same document. DiffAnswers loads both
 * directories through ExplainDirectory and compares each id's answer in the form AnswerJson gives
 * it. It explains each change with the new directory's reason.
 */
#include "ListDiff.h"

#include <cstdio>
#include <map>
#include <set>

#include "ExplainReport.h"
#include "ListJson.h"

namespace {
// As the header gives them: 0 and 1 are results of a comparison, and 2 means nothing was compared.
constexpr int DIFF_EQUAL = 0;
constexpr int DIFF_DIFFERENT = 1;
constexpr int DIFF_TROUBLE = 2;

// Records by id, as JSON; a repeated id keeps its last record, as the
// catalogue does.
std::map<uint32_t, CJson> RecordsById(const SChecked& c) {
    // std::map keeps ids in order, so every report lists ids in ascending order.
    std::map<uint32_t, CJson> map;
    if (HoldsPackageRecords(c.kind))
        ForEachDecoded<CPackageInfoList>(c.strPayload, [&](const CPackageInfo& i) { map[i.PkgId] = PackageToJson(i); });
    else
        ForEachDecoded<CPackageExInfoList>(c.strPayload,
                                           [&](const CPackageExInfo& e) { map[e.PkgId] = PackageExToJson(e); });
    return map;
}

// JSON text of the value: a string shows quoted, a hex field as {"hex":"..."}.
std::string Shown(const CJson& j) { return j.dump(); }

// Text form of an answer: 0 for an absent id or a zero result, else the escaped answer in quotes.
std::string AnswerText(const SIdExplanation* pId) {
    if (!pId || !pId->nResult) return "0";
    return "\"" + BytesForTable(pId->strAnswer) + "\"";
}

// Any nonzero result becomes 1, and a zero result drops its answer. So two ids that both answer 0
// compare equal whatever strAnswer holds, and an absent id compares like result 0.
CJson AnswerJson(const SIdExplanation* pId) {
    if (!pId || !pId->nResult) return {{"result", 0}, {"answer", nullptr}};
    return {{"result", 1}, {"answer", BytesToJson(pId->strAnswer)}};
}
}  // namespace

// Before any record is compared, returns DIFF_TROUBLE when either file fails its check or when the
// two differ in HoldsPackageRecords.
int DiffListFiles(const std::string& strOld, const std::string& strNew, std::optional<EPkgList> kind, bool bJson) {
    const SChecked cOld = CheckFile(strOld, kind);
    const SChecked cNew = CheckFile(strNew, kind);
    bool bTrouble = false;
    // Both files are reported before returning, so one run names every bad input.
    for (const auto* p : {&cOld, &cNew}) {
        if (!p->bOk) {
            fprintf(stderr, "%s: %s\n", (p == &cOld ? strOld : strNew).c_str(), p->strProblem.c_str());
            bTrouble = true;
        }
    }
    if (bTrouble) return DIFF_TROUBLE;
    if (HoldsPackageRecords(cOld.kind) != HoldsPackageRecords(cNew.kind)) {
        fprintf(stderr, "%s holds %s records, %s holds %s records: diff compares lists of one kind\n", strOld.c_str(),
                RecordKindName(cOld.kind), strNew.c_str(), RecordKindName(cNew.kind));
        return DIFF_TROUBLE;
    }
    const std::map<uint32_t, CJson> mapOld = RecordsById(cOld);
    const std::map<uint32_t, CJson> mapNew = RecordsById(cNew);

    CJson j = NewJsonDocument();
    // A given kind wins; otherwise the old file's checked kind names the document.
    j["kind"] = KindText(kind ? *kind : cOld.kind);
    j["old"] = strOld;
    j["new"] = strNew;
    j["added"] = CJson::array();
    j["removed"] = CJson::array();
    j["changed"] = CJson::array();
    // Ids only in the new map are added; the next loop finds removed and changed ones, so each id
    // lands in at most one array.
    for (const auto& [dwId, rec] : mapNew)
        if (!mapOld.count(dwId)) j["added"].push_back({{"id", dwId}, {"record", rec}});
    for (const auto& [dwId, rec] : mapOld) {
        const auto it = mapNew.find(dwId);
        if (it == mapNew.end()) {
            j["removed"].push_back({{"id", dwId}, {"record", rec}});
            continue;
        }
        CJson fields = CJson::array();
        // Walks the old record's keys, which the new record shares because both came from the same
        // converter. Only fields with unequal JSON values are kept, and an id with none is not
        // listed.
        for (auto f = rec.begin(); f != rec.end(); ++f) {
            const CJson& after = it->second[f.key()];
            if (f.value() != after) fields.push_back({{"field", f.key()}, {"old", f.value()}, {"new", after}});
        }
        if (!fields.empty()) j["changed"].push_back({{"id", dwId}, {"fields", fields}});
    }
    const bool bEqual = j["added"].empty() && j["removed"].empty() && j["changed"].empty();
    j["equal"] = bEqual;

    if (bJson) {
        // The replace handler puts replacement characters for bytes that are not UTF-8, e.g. in a
        // path, instead of throwing.
        printf("%s\n", j.dump(2, ' ', false, CJson::error_handler_t::replace).c_str());
    } else {
        printf("--- %s\n+++ %s\n", strOld.c_str(), strNew.c_str());
        for (const auto& a : j["added"])
            printf("added    %-10u %s\n", a["id"].get<uint32_t>(), Shown(a["record"]["PkgName"]).c_str());
        for (const auto& r : j["removed"])
            printf("removed  %-10u %s\n", r["id"].get<uint32_t>(), Shown(r["record"]["PkgName"]).c_str());
        for (const auto& c : j["changed"]) {
            bool bFirst = true;
            for (const auto& f : c["fields"]) {
                // One line per changed field; only the first carries "changed" and the id, e.g.
                // "changed  7          Foo: 1 -> 2", and the others are blank-padded beneath it.
                printf("%-8s %-10s %s: %s -> %s\n", bFirst ? "changed" : "",
                       bFirst ? std::to_string(c["id"].get<uint32_t>()).c_str() : "",
                       f["field"].get<std::string>().c_str(), Shown(f["old"]).c_str(), Shown(f["new"]).c_str());
                bFirst = false;
            }
        }
        // Counts distinct ids, not records in the file.
        if (bEqual) printf("equal: %zu records\n", mapOld.size());
    }
    return bEqual ? DIFF_EQUAL : DIFF_DIFFERENT;
}

// Returns DIFF_TROUBLE if either directory fails to load. The new one is not loaded when the old
// one fails, and strError holds the failing load's message.
int DiffAnswers(const std::string& strOldDir, const std::string& strNewDir, bool bJson, bool bColour) {
    SCatalogueLoad loadOld, loadNew;
    std::string strError;
    if (!ExplainDirectory(strOldDir, EIdSet::AllListed, {}, false, loadOld, strError) ||
        !ExplainDirectory(strNewDir, EIdSet::AllListed, {}, false, loadNew, strError)) {
        fprintf(stderr, "%s\n", strError.c_str());
        return DIFF_TROUBLE;
    }
    // An id that no list of a directory holds cannot be in its catalogue: it answers 0 there.
    std::map<uint32_t, const SIdExplanation*> mapOld, mapNew;
    // The pointers point into loadOld.ids and loadNew.ids, which stay unchanged while the maps are
    // used; a repeated id keeps its last entry.
    for (const SIdExplanation& id : loadOld.ids) mapOld[id.dwId] = &id;
    for (const SIdExplanation& id : loadNew.ids) mapNew[id.dwId] = &id;
    // The union of both directories' ids, so an id held by only one directory is still compared.
    std::set<uint32_t> setIds;
    for (const auto& e : mapOld) setIds.insert(e.first);
    for (const auto& e : mapNew) setIds.insert(e.first);

    CJson j = NewJsonDocument();
    j["old"] = strOldDir;
    j["new"] = strNewDir;
    j["lists"] = CJson::array();
    for (size_t i = 0; i < PKG_LIST_COUNT; ++i) {
        const SListState& o = loadOld.lists[i];
        const SListState& n = loadNew.lists[i];
        j["lists"].push_back({{"file", o.pszFile},
                              {"old", o.check.bOk ? "OK" : o.check.strProblem},
                              {"new", n.check.bOk ? "OK" : n.check.strProblem}});
    }
    j["changed"] = CJson::array();
    size_t nSame = 0;
    for (uint32_t dwId : setIds) {
        const auto itOld = mapOld.find(dwId);
        const auto itNew = mapNew.find(dwId);
        const SIdExplanation* pOld = itOld == mapOld.end() ? nullptr : itOld->second;
        const SIdExplanation* pNew = itNew == mapNew.end() ? nullptr : itNew->second;
        // Compared in normalised form: only a change of result, or of answer bytes under result 1,
        // counts.
        const CJson aOld = AnswerJson(pOld), aNew = AnswerJson(pNew);
        if (aOld == aNew) {
            ++nSame;
            continue;
        }
        CJson c;
        c["id"] = dwId;
        c["old"] = aOld;
        c["new"] = aNew;
        // An id the new directory lacks has no explanation there, so it gets a fixed sentence.
        c["why_new"] = pNew ? AnswerReason(loadNew, *pNew) : "answers 0: no list of the new directory holds it";
        j["changed"].push_back(c);
    }
    const bool bEqual = j["changed"].empty();
    j["equal"] = bEqual;

    if (bJson) {
        printf("%s\n", j.dump(2, ' ', false, CJson::error_handler_t::replace).c_str());
    } else {
        const char* pszBold = bColour ? "\033[1m" : "";
        const char* pszOff = bColour ? "\033[0m" : "";
        printf("--- %s\n+++ %s\n", strOldDir.c_str(), strNewDir.c_str());
        for (size_t i = 0; i < PKG_LIST_COUNT; ++i) {
            const SListState& o = loadOld.lists[i];
            const SListState& n = loadNew.lists[i];
            // Unlike the JSON, the text shows only list slots where either side failed its check.
            if (!o.check.bOk || !n.check.bOk)
                printf("list     %-18s %s -> %s\n", o.pszFile, o.check.bOk ? "OK" : o.check.strProblem.c_str(),
                       n.check.bOk ? "OK" : n.check.strProblem.c_str());
        }
        for (uint32_t dwId : setIds) {
            // Repeats the comparison of the JSON pass rather than reading j["changed"], so the two
            // passes must decide changes alike.
            const SIdExplanation* pOld = mapOld.count(dwId) ? mapOld[dwId] : nullptr;
            const SIdExplanation* pNew = mapNew.count(dwId) ? mapNew[dwId] : nullptr;
            if (AnswerJson(pOld) == AnswerJson(pNew)) continue;
            printf("%schanged%s  %-10u %s -> %s\n", pszBold, pszOff, dwId, AnswerText(pOld).c_str(),
                   AnswerText(pNew).c_str());
            printf("         %-10s %s\n", "", pNew ? AnswerReason(loadNew, *pNew).c_str() : "no list holds it");
        }
        printf("%zu ids answer the same, %zu differ\n", nSame, j["changed"].size());
    }
    return bEqual ? DIFF_EQUAL : DIFF_DIFFERENT;
}
