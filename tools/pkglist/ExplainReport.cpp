/*
 * Turns an explained catalogue load into words, both as a JSON document and as a printed table.
 * ExplanationToJson and PrintExplanation walk the same SCatalogueLoad, lists first and then ids
 * with their merge steps and keys. Both take their sentences from ListEffect, AnswerReason,
 * BaseReason and KeyReason, so a "why" in the JSON reads the same as in the table. The helpers in
 * the anonymous namespace hold no state, and each result depends only on the load passed in.
 */
#include "ExplainReport.h"

#include <cstdio>
#include <cstdlib>

#include "catalogue/packagelist.h"
#include "platform/OsConsole.h"

namespace {
// Maps a merge step's base to its JSON word; a catalogue base splits in two because bFromEarlier
// tells whether an earlier extension record, rather than the menu list, built the record.
const char* BaseName(const SMergeStep& step) {
    switch (step.base) {
        case ETraceBase::Catalogue: return step.bFromEarlier ? "earlier extension record" : "menu";
        case ETraceBase::Store: return "store";
        case ETraceBase::Default: return "default";
    }
    // Reached only for a value outside the enum's listed cases, and the empty word keeps the
    // output well formed.
    return "";
}

const char* StoreName(ETraceStore store) {
    switch (store) {
        case ETraceStore::NotAsked: return "not asked";
        case ETraceStore::NotListed: return "not listed";
        case ETraceStore::Taken: return "taken";
        case ETraceStore::TypeDiffers: return "type differs";
        case ETraceStore::NameDiffers: return "name differs";
    }
    return "";
}

const char* KeyResultName(ETraceKey result) {
    switch (result) {
        case ETraceKey::Applied: return "applied";
        case ETraceKey::NoEquals: return "no =";
        case ETraceKey::UnknownKey: return "unknown key";
    }
    return "";
}

// A list the load never reached reports "not read" whatever its library field holds, since that
// field then keeps its default of Failed.
const char* LibraryName(const SListState& state) {
    if (!state.bLibraryTried) return "not read";
    switch (state.library) {
        case ETraceLoad::Loaded: return "loaded";
        case ETraceLoad::NotOpened: return "not opened";
        case ETraceLoad::ReadFailed: return "read failed";
        case ETraceLoad::DecodeFailed: return "decode failed";
        case ETraceLoad::Failed: return "failed";
        case ETraceLoad::Exception: return "exception";
    }
    return "";
}

// Folds only A to Z, so bytes outside ASCII must match exactly; "Game" and "GAME" are equal, while
// "Game" and "Games" differ at once on length.
bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char ca = a[i], cb = b[i];
        if (ca >= 'A' && ca <= 'Z') ca = char(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = char(cb - 'A' + 'a');
        if (ca != cb) return false;
    }
    return true;
}

// Wraps the text in double quotes after BytesForTable has rendered its bytes for display.
std::string Quoted(const std::string& str) { return "\"" + BytesForTable(str) + "\""; }

// Why the store list's record was or was not taken, in words.
std::string StoreReason(const SMergeStep& step) {
    // NotAsked gives no words; BaseReason joins this text after a base that came from the store or
    // from a default.
    switch (step.store) {
        case ETraceStore::NotAsked: return "";
        case ETraceStore::NotListed: return "the store list does not hold it";
        case ETraceStore::Taken: return "the store list's record has the same type and name";
        case ETraceStore::TypeDiffers:
            // Example: a store record of type 3 against an extension record of type 1 reads "type
            // differs: 3 against 1".
            return "the store list's record was refused: type differs: " + std::to_string(step.nStoreType) +
                   " against " + std::to_string(step.nExType);
        case ETraceStore::NameDiffers:
            // Appends a note when the two names match once A to Z are folded, so a refusal caused
            // by letter case alone stands out.
            return "the store list's record was refused: name differs: " + Quoted(step.strStoreName) + " against " +
                   Quoted(step.strExName) +
                   (EqualIgnoringAsciiCase(step.strStoreName, step.strExName) ? " (only letter case differs)" : "");
    }
    return "";
}

std::string BaseReason(const SMergeStep& step) {
    // Counts records from 1 in the text while the JSON "index" keeps dwIndex from 0, so dwIndex 0
    // reads "extension record 1".
    std::string str = "extension record " + std::to_string(step.dwIndex + 1) + ": ";
    switch (step.base) {
        case ETraceBase::Catalogue:
            return str + (step.bFromEarlier ? "builds on the record an earlier extension record made"
                                            : "base record from the menu list");
        case ETraceBase::Store: return str + "base record from the store list (" + StoreReason(step) + ")";
        case ETraceBase::Default:
            // The store's reason follows to say why no store record was used; it is empty when the
            // store was not asked.
            return str + "default base record, not in the menu list; " + StoreReason(step);
    }
    return str;
}

std::string KeyReason(const SKeyStep& key) {
    switch (key.result) {
        case ETraceKey::Applied: {
            std::string str = key.strField + " = ";
            // Numeric keys show the number TextToInt32 makes of the value, other keys the quoted
            // raw bytes.
            str += ExtKeyIsNumber(key.nKey) ? std::to_string(TextToInt32(key.strValue.c_str())) : Quoted(key.strValue);
            if (key.strValue.empty()) str += " (empty value)";
            // An overridden key still says what it set, then names the key number whose later
            // token set the field again.
            if (key.bOverridden) str += ", overridden by a later key " + std::to_string(key.nKey);
            return str;
        }
        case ETraceKey::NoEquals: return "ignored: no \"=\"";
        case ETraceKey::UnknownKey: {
            bool bDigits = false;
            // Any digit in the key text means nKey holds a number that is not a known key; with no
            // digit the key text named no number at all.
            for (char c : key.strKey) bDigits = bDigits || (c >= '0' && c <= '9');
            return bDigits ? "ignored: key " + std::to_string(key.nKey) + " is not one of 1 to 16"
                           : "ignored: the key has no digits";
        }
    }
    return "";
}

// The last extension key 2 that set VDiskPath, if any.
const SKeyStep* LastKey2(const SIdExplanation& id) {
    // Scans every step in order and keeps the last applied key 2, so a later extension record's
    // key 2 wins over an earlier one's; nullptr when none was applied.
    const SKeyStep* pLast = nullptr;
    for (const SMergeStep& step : id.steps)
        for (const SKeyStep& key : step.keys)
            if (key.result == ETraceKey::Applied && key.nKey == 2) pLast = &key;
    return pLast;
}

std::string BaseOfRecord(const SIdExplanation& id) {
    // Only the first step's base matters, since later steps build on the record it made; an id
    // with no steps is in the catalogue straight from the menu list.
    if (id.steps.empty()) return "the menu list's record";
    switch (id.steps.front().base) {
        case ETraceBase::Catalogue: return "the menu list's record";
        case ETraceBase::Store: return "the store list's record";
        case ETraceBase::Default: return "a default record";
    }
    return "";
}

// Singular only for exactly one: Bytes(1) is "1 byte", Bytes(0) is "0 bytes".
std::string Bytes(uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }
}  // namespace

// getenv gives non-null for NO_COLOR set to any value, empty included, so setting it at all turns
// colour off.
bool UseColour() { return OsIsTerminal(OS_STDOUT) && !getenv("NO_COLOR"); }

std::string ListEffect(const SCatalogueLoad& load, EPkgList role) {
    const SListState& menu = load.lists[PkgListSlot(EPkgList::Menu)];
    const SListState& ext = load.lists[PkgListSlot(EPkgList::Extension)];
    // A list counts as loaded only when the load reached it and the library reported Loaded;
    // bMerged means the extension list loaded.
    const bool bMenu = menu.bLibraryTried && menu.library == ETraceLoad::Loaded;
    const bool bMerged = ext.bLibraryTried && ext.library == ETraceLoad::Loaded;
    // Shared tail for the extension cases that merge nothing: what the catalogue then holds
    // depends only on whether the menu list loaded.
    const std::string strUnmerged =
        bMenu ? "the catalogue holds the menu list's records as they are, and the store list is not read"
              : "the menu list did not load either, so the catalogue is empty and every id answers 0";
    const SListState& state = load.lists[PkgListSlot(role)];
    switch (role) {
        case EPkgList::Menu:
            // With no menu records and no merge the catalogue holds nothing; with a merge each
            // extension record must find its base elsewhere.
            if (bMenu) return "the catalogue starts from its records";
            return bMerged ? "the catalogue starts empty: every extension record takes its base record from the "
                             "store list or a default record"
                           : "the catalogue starts empty";
        case EPkgList::Extension:
            if (!state.bLibraryTried) return "not read";
            switch (state.library) {
                case ETraceLoad::Loaded:
                    return "it decides the catalogue: exactly its ids, each with its fields and extension text "
                           "applied";
                // DecodeFailed is the failure for which the load still returns 1, so it gets its
                // own sentence.
                case ETraceLoad::DecodeFailed: return "the load returns 1 but merges nothing: " + strUnmerged;
                case ETraceLoad::Exception:
                    return "the merge stopped part way: the records stored so far stay and nothing was dropped";
                default: return "the load returns 0 and merges nothing: " + strUnmerged;
            }
        case EPkgList::Store:
            // An unreached store list means the merge never ran.
            if (!state.bLibraryTried) return "not read: the merge did not run";
            if (state.library == ETraceLoad::Loaded)
                return "it supplies the base record of an extension record the menu list lacks, when type and "
                       "name match";
            return "every extension record the menu list lacks gets a default base record";
    }
    return "";
}

// Checks causes in the order the answer depends on them: absence from the catalogue, then PkgType
// -1, then a zero result, and only then which path field was answered; the first that applies
// decides the sentence.
std::string AnswerReason(const SCatalogueLoad& load, const SIdExplanation& id) {
    const SListState& menu = load.lists[PkgListSlot(EPkgList::Menu)];
    const SListState& ext = load.lists[PkgListSlot(EPkgList::Extension)];
    const bool bMenu = menu.bLibraryTried && menu.library == ETraceLoad::Loaded;
    const bool bMerged = ext.bLibraryTried && ext.library == ETraceLoad::Loaded;
    if (!id.bInCatalogue) {
        std::string str;
        // After a merge the catalogue holds exactly the extension list's ids, so an absent id is
        // explained by what the other lists held.
        if (bMerged) {
            str = "answers 0: the extension list does not list it, so the catalogue does not hold it";
            if (id.bPruned) str += "; the merge dropped the menu list's record";
            if (id.bInStore)
                str += "; the store list holds it, but supplies records only for ids the extension list names";
            if (!id.bInMenu && !id.bInStore) str += "; neither the menu list nor the store list holds it";
        } else if (bMenu) {
            str = "answers 0: the extension list did not load, so the catalogue is the menu list's records, and "
                  "the menu list does not hold it";
            if (id.bInStore) str += "; the store list holds it, but is read only for a merge";
        } else {
            str = "answers 0: no list loaded into the catalogue";
        }
        return str;
    }
    if (id.nPkgType == -1)
        return std::string("answers 0: its PkgType is -1 (") +
               (id.steps.empty() ? "the menu list's record" : "set by its extension record") +
               "), and such a record answers no path whatever its paths hold";
    // Reached only for an id in the catalogue whose PkgType is not -1, so a zero result here is
    // put down to the buffer.
    if (!id.nResult) return "answers 0: the path does not fit the buffer";
    const SKeyStep* pKey2 = LastKey2(id);
    std::string str;
    // A VDiskPath length above 1 selects it over PkgPath: a length of 12 answers VDiskPath, while
    // 1 or 0 falls through to PkgPath.
    if (id.dwVDiskLength > 1) {
        str = "VDiskPath holds " + Bytes(id.dwVDiskLength) + " (more than 1), so it is answered rather than PkgPath";
        str += pKey2 ? "; extension key 2 set it" : "; it comes from " + BaseOfRecord(id);
    } else {
        str = "VDiskPath holds " + Bytes(id.dwVDiskLength) +
              " (1 or less: no virtual-disk path), so PkgPath is answered";
        // Within this branch an applied key 2 is reported as having emptied VDiskPath, since its
        // length is 1 or less.
        if (pKey2) str += "; extension key 2 gave VDiskPath an empty value";
        str += "; PkgPath comes from " + BaseOfRecord(id);
        if (!id.steps.empty() && id.steps.front().base == ETraceBase::Default)
            str += ", whose paths hold one zero byte";
    }
    // A result of 1 with an empty answer text is called out so it is not read as a failure.
    if (id.strAnswer.empty()) str += "; the answer is an empty text (GetPkgFullPath returns 1)";
    return str;
}

// Builds the JSON from the same helpers the table uses; fields that make sense only in some states
// are null or left out rather than given defaults.
CJson ExplanationToJson(const SCatalogueLoad& load) {
    CJson j;
    j["data_dir"] = load.strDataDir;
    j["load_result"] = load.nLoadResult;
    j["lists"] = CJson::array();
    for (const SListState& state : load.lists) {
        CJson l;
        l["file"] = state.pszFile;
        l["role"] = KindText(state.role);
        l["present"] = state.bPresent;
        // verify holds "OK" or the problem line, and records is written only when verify passed.
        l["verify"] = state.check.bOk ? "OK" : state.check.strProblem;
        if (state.check.bOk) l["records"] = state.check.decoded.dwCount;
        l["library"] = LibraryName(state);
        // Every list gets an effect sentence in JSON, while the table prints it only for lists
        // that did not load.
        l["effect"] = ListEffect(load, state.role);
        j["lists"].push_back(l);
    }
    j["ids"] = CJson::array();
    for (const SIdExplanation& id : load.ids) {
        CJson e;
        e["id"] = id.dwId;
        e["result"] = id.nResult;
        // answer and field are null when GetPkgFullPath returned 0; field repeats the
        // VDiskPath-over-PkgPath choice that AnswerReason explains.
        e["answer"] = id.nResult ? BytesToJson(id.strAnswer) : CJson(nullptr);
        e["field"] = !id.nResult ? CJson(nullptr) : CJson(id.dwVDiskLength > 1 ? "VDiskPath" : "PkgPath");
        e["why"] = AnswerReason(load, id);
        e["in_catalogue"] = id.bInCatalogue;
        // PkgType and the path lengths are written only for a record in the catalogue.
        if (id.bInCatalogue) {
            e["PkgType"] = id.nPkgType;
            e["VDiskPath_length"] = id.dwVDiskLength;
            e["PkgPath_length"] = id.dwPkgPathLength;
        }
        e["listed"] = {{"menu", id.bInMenu}, {"ext", id.bInExt}, {"store", id.bInStore}};
        e["dropped"] = id.bPruned;
        e["merge"] = CJson::array();
        for (const SMergeStep& step : id.steps) {
            CJson m;
            m["index"] = step.dwIndex;
            m["base"] = BaseName(step);
            m["store"] = StoreName(step.store);
            // The store's type and name, with the extension record's pair they were compared
            // against, appear only when a store record was found.
            if (step.bStoreRecord) {
                m["store_type"] = step.nStoreType;
                m["store_name"] = BytesToJson(step.strStoreName);
                m["ext_type"] = step.nExType;
                m["ext_name"] = BytesToJson(step.strExName);
                if (step.store == ETraceStore::NameDiffers)
                    m["case_only"] = EqualIgnoringAsciiCase(step.strStoreName, step.strExName);
            }
            m["why"] = BaseReason(step);
            m["keys"] = CJson::array();
            for (const SKeyStep& key : step.keys) {
                CJson k;
                k["token"] = BytesToJson(key.strToken);
                k["key"] = key.nKey;
                k["result"] = KeyResultName(key.result);
                k["field"] = key.strField.empty() ? CJson(nullptr) : CJson(key.strField);
                // A token with no "=" has no value, so value is null; number appears only for an
                // applied numeric key.
                k["value"] = key.result == ETraceKey::NoEquals ? CJson(nullptr) : BytesToJson(key.strValue);
                if (key.result == ETraceKey::Applied && ExtKeyIsNumber(key.nKey))
                    k["number"] = TextToInt32(key.strValue.c_str());
                k["overridden"] = key.bOverridden;
                k["why"] = KeyReason(key);
                m["keys"].push_back(k);
            }
            e["merge"].push_back(m);
        }
        j["ids"].push_back(e);
    }
    return j;
}

// Escape codes are empty strings when colour is off, so the same printf calls give plain text.
void PrintExplanation(const SCatalogueLoad& load, bool bColour) {
    const char* pszBold = bColour ? "\033[1m" : "";
    const char* pszGreen = bColour ? "\033[32m" : "";
    const char* pszRed = bColour ? "\033[31m" : "";
    const char* pszYellow = bColour ? "\033[33m" : "";
    const char* pszOff = bColour ? "\033[0m" : "";

    printf("%sLists in %s%s\n", pszBold, load.strDataDir.c_str(), pszOff);
    printf("  %-19s %-14s %s\n", "file", "library", "pkglist verify");
    for (const SListState& state : load.lists) {
        const bool bGood = state.bLibraryTried && state.library == ETraceLoad::Loaded;
        const std::string strVerify =
            state.check.bOk ? "OK: " + std::to_string(state.check.decoded.dwCount) + " " +
                                  RecordKindName(state.check.kind) + " records"
                            : state.check.strProblem;
        printf("  %-19s %s%-14s%s %s\n", state.pszFile, bGood ? pszGreen : pszRed, LibraryName(state), pszOff,
               strVerify.c_str());
        // An effect line sits under each list that did not load, indented past the file column.
        if (!bGood) printf("  %19s %s-> %s%s\n", "", pszYellow, ListEffect(load, state.role).c_str(), pszOff);
    }
    for (const SIdExplanation& id : load.ids) {
        // Each id block starts with the id, then either the answer with the field it came from, or
        // 0.
        printf("\n%s%-10u%s ", pszBold, id.dwId, pszOff);
        if (id.nResult)
            printf("%s\"%s\"%s (returns 1, from %s)\n", pszGreen, BytesForTable(id.strAnswer).c_str(), pszOff,
                   id.dwVDiskLength > 1 ? "VDiskPath" : "PkgPath");
        else
            printf("%s0%s (no path)\n", pszRed, pszOff);
        printf("    %-8s %s\n", "why", AnswerReason(load, id).c_str());
        for (const SMergeStep& step : id.steps) {
            // A refused store record is shown in yellow, as are ignored or overridden keys and
            // dropped ids.
            const bool bRefused = step.store == ETraceStore::TypeDiffers || step.store == ETraceStore::NameDiffers;
            printf("    %-8s %s%s%s\n", "base", bRefused ? pszYellow : "", BaseReason(step).c_str(),
                   bRefused ? pszOff : "");
            for (const SKeyStep& key : step.keys) {
                const bool bIgnored = key.result != ETraceKey::Applied || key.bOverridden;
                printf("    %-8s %-24s %s%s%s\n", "key", BytesForTable(key.strToken).c_str(),
                       bIgnored ? pszYellow : "", KeyReason(key).c_str(), bIgnored ? pszOff : "");
            }
        }
        if (id.bPruned) printf("    %-8s %sdropped by the merge%s\n", "merge", pszYellow, pszOff);
    }
    // bObserverFailed means the steps shown may be incomplete, so the note closes the output.
    if (load.bObserverFailed) printf("\n(note: part of the merge's report was lost for want of memory)\n");
}
