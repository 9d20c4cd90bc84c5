/*
 * Explains, for each chosen package id, how the catalogue library's merge arrived at the answer a
 * host would publish. ExplainDirectory resets the shared SCatalogueLoad and makes a private
 * directory. CopyAndCheckLists copies each list into it, verifies the copy and gathers the ids
 * each verified list holds. LoadCopies then loads those copies with a CExplainTrace attached,
 * which writes per-list load results into the same SCatalogueLoad and keeps per-id merge steps,
 * key outcomes and pruned ids. Last, each chosen id is looked up in the loaded catalogue, answered
 * through CPackageAnswers, and joined with its traced steps and list membership.
 */
#include "Explain.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "PrivateDir.h"
#include "catalogue/PackageAnswers.h"
#include "catalogue/packagelist.h"
#include "platform/OsConsole.h"

namespace fs = std::filesystem;

namespace {
// Turns every forward slash into a backslash, because the paths handed to the library's load are
// built from these strings.
std::string ToCorePath(const fs::path& path) {
    std::string str = path.string();
    for (char& c : str)
        if (c == '/') c = '\\';
    return str;
}

// Records what the merge reports, per id, in the order it reports it.
class CExplainTrace : public ICatalogueTrace {
public:
    // Keeps a reference, not a copy, so the SCatalogueLoad must outlive the trace; OnListLoad and
    // Guard write straight into it.
    explicit CExplainTrace(SCatalogueLoad& load) : m_load(load) {}

    // One vector per id, in the order the merge reported its records; ExplainId copies an id's
    // vector out after the load.
    std::map<uint32_t, std::vector<SMergeStep>> m_mapSteps;
    std::set<uint32_t> m_setPruned;

    void OnListLoad(EPkgList list, ETraceLoad result) override {
        Guard([&] {
            SListState& state = m_load.lists[PkgListSlot(list)];
            state.bLibraryTried = true;
            state.library = result;
        });
    }

    void OnBaseRecord(uint32_t dwIndex, const CPackageExInfo& exInfo, ETraceBase base, ETraceStore store,
                      const SPackageInfo* pStore) override {
        Guard([&] {
            SMergeStep step;
            step.dwIndex = dwIndex;
            step.base = base;
            step.store = store;
            // Marks a catalogue-based record for an id that already has steps, so it is known to
            // follow an earlier record of the same id.
            step.bFromEarlier = base == ETraceBase::Catalogue && m_mapSteps.count(exInfo.PkgId) != 0;
            step.nExType = exInfo.PkgType;
            step.strExName = TextOf(exInfo.PkgName, sizeof(exInfo.PkgName));
            if (pStore) {
                step.bStoreRecord = true;
                step.nStoreType = pStore->PkgType;
                step.strStoreName = TextOf(pStore->PkgName, sizeof(pStore->PkgName));
            }
            m_mapSteps[exInfo.PkgId].push_back(std::move(step));
        });
    }

    void OnExtKey(uint32_t dwPkgId, const SKeyToken& token, int32_t nKey, ETraceKey result,
                  const char* pszField) override {
        Guard([&] {
            std::vector<SMergeStep>& vecSteps = m_mapSteps[dwPkgId];
            // The lookup above leaves an empty entry for an id not yet seen; the key is then
            // dropped, since there is no record step to attach it to.
            if (vecSteps.empty()) return;
            SKeyStep key;
            key.strKey.assign(token.pKey, token.nKeyLen);
            if (token.pValue) key.strValue.assign(token.pValue, token.nValueLen);
            // A NoEquals token is the bare key; otherwise key and value are joined, so key "a"
            // with value "1" gives "a=1".
            key.strToken = result == ETraceKey::NoEquals ? key.strKey : key.strKey + "=" + key.strValue;
            key.nKey = nKey;
            key.result = result;
            if (pszField) key.strField = pszField;
            // A newly applied key marks every earlier applied key with the same nKey, in any of
            // the id's steps, as overridden. The new key is pushed only afterwards, so it is never
            // marked itself, and only the last application stays live.
            if (result == ETraceKey::Applied)
                for (SMergeStep& step : vecSteps)
                    for (SKeyStep& earlier : step.keys)
                        if (earlier.result == ETraceKey::Applied && earlier.nKey == nKey) earlier.bOverridden = true;
            vecSteps.back().keys.push_back(std::move(key));
        });
    }

    void OnPruned(uint32_t dwPkgId) override {
        Guard([&] { m_setPruned.insert(dwPkgId); });
    }

private:
    // The merge must never see an observer raise.
    template <class TFn>
    void Guard(TFn fn) {
        // Any exception from an observer is caught here and bObserverFailed is set, so a result
        // built from a partial trace can still be recognised as partial.
        try {
            fn();
        } catch (...) {
            m_load.bObserverFailed = true;
        }
    }

    SCatalogueLoad& m_load;
};

// The ids each list that verified holds; the extension list's also in its order.
struct SListedIds {
    // Indexed by PkgListSlot; only lists whose copy verified contribute ids.
    std::set<uint32_t> setIds[PKG_LIST_COUNT];
    std::vector<uint32_t> vecExtOrder;
    bool Holds(EPkgList role, uint32_t dwId) const { return setIds[PkgListSlot(role)].count(dwId) != 0; }
};

// Each list copied into the private directory and judged there as pkglist
// verify judges it: the copy is what the library reads, and the data
// directory itself is never opened by the library's code.
void CopyAndCheckLists(const std::string& strDataDir, const fs::path& dir, SCatalogueLoad& load, SListedIds& listed) {
    // A filesystem error on the exists test counts as absent, so the list is reported "missing".
    std::error_code ec;
    for (const EPkgList role : PKG_LISTS) {
        const size_t i = PkgListSlot(role);
        SListState& state = load.lists[i];
        state.pszFile = PkgListFileName(role);
        state.role = role;
        const fs::path source = fs::path(strDataDir) / state.pszFile;
        state.bPresent = fs::exists(source, ec);
        if (!state.bPresent) {
            state.check.strProblem = "missing";
            continue;
        }
        const fs::path copy = dir / state.pszFile;
        // overwrite_existing lets a reused copy path be written again; any copy failure is
        // reported as "cannot read the file".
        if (!fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec)) {
            state.check.strProblem = "cannot read the file";
            continue;
        }
        // Narrows the copy to owner read and write; a failure here is ignored through ec.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
        state.check = CheckFile(copy.string(), role);
        // A list that fails verification adds no ids, so ChooseIds and the membership flags see it
        // as empty.
        if (!state.check.bOk) continue;
        // Lists without package records keep their ids in first-seen order as well;
        // insert().second stops an id that appears twice from being pushed twice.
        if (!HoldsPackageRecords(role)) {
            ForEachDecoded<CPackageExInfoList>(state.check.strPayload, [&](const CPackageExInfo& e) {
                if (listed.setIds[i].insert(e.PkgId).second) listed.vecExtOrder.push_back(e.PkgId);
            });
        } else {
            ForEachDecoded<CPackageInfoList>(state.check.strPayload,
                                             [&](const CPackageInfo& p) { listed.setIds[i].insert(p.PkgId); });
        }
    }
}

// The copies loaded as a host loads them, the merge reporting into the trace.
// A fresh private directory holds no working copy yet: each list is copied,
// as at a host's first load. The library's log lines go to standard error or
// to a file in the directory, never onto the tool's own output.
int LoadCopies(const fs::path& dir, bool bLibraryLog, CExplainTrace& trace, CPackageList& list) {
    // Lasts for the whole function, so every line the library writes during the load is diverted.
    // nullptr when bLibraryLog is set; otherwise the lines go to library.log in the private
    // directory.
    const COsStdoutDiverted diverted(bLibraryLog ? nullptr : ToCorePath(dir / "library.log").c_str());
    list.SetTrace(&trace);
    const int nResult = list.LoadPkgList(ToCorePath(dir / PkgListFileName(EPkgList::Menu)).c_str(),
                                         ToCorePath(dir / PkgListFileName(EPkgList::Extension)).c_str(),
                                         ToCorePath(dir / PkgListFileName(EPkgList::Store)).c_str());
    // Detached before returning, so later calls on the list report into no trace.
    list.SetTrace(nullptr);
    return nResult;
}

// Given ids pass through unchanged, duplicates and unlisted ids included. ExtList keeps the
// extension list's own order when it verified, and otherwise falls back to the menu ids in
// ascending order. AllListed is the union of every verified list's ids, each once, in ascending
// order.
std::vector<uint32_t> ChooseIds(EIdSet idSet, const std::vector<uint32_t>& vecIds, const SCatalogueLoad& load,
                                const SListedIds& listed) {
    switch (idSet) {
        case EIdSet::Given: return vecIds;
        case EIdSet::ExtList: {
            if (load.lists[PkgListSlot(EPkgList::Extension)].check.bOk) return listed.vecExtOrder;
            const std::set<uint32_t>& setMenu = listed.setIds[PkgListSlot(EPkgList::Menu)];
            return std::vector<uint32_t>(setMenu.begin(), setMenu.end());
        }
        case EIdSet::AllListed: {
            std::set<uint32_t> setAll;
            for (const auto& set : listed.setIds) setAll.insert(set.begin(), set.end());
            return std::vector<uint32_t>(setAll.begin(), setAll.end());
        }
    }
    return {};
}

SIdExplanation ExplainId(uint32_t dwId, CPackageList& list, const CPackageAnswers& answers,
                         const CExplainTrace& trace, const SListedIds& listed) {
    SIdExplanation id;
    id.dwId = dwId;
    SPackageInfo info;
    info.PkgId = dwId;
    // A nonzero FindInfo means the id was found and info was filled in; only then are the type and
    // path lengths taken from it.
    id.bInCatalogue = list.FindInfo(info) != 0;
    if (id.bInCatalogue) {
        id.nPkgType = info.PkgType;
        id.dwVDiskLength = info.VDiskPath.GetLength();
        id.dwPkgPathLength = info.PkgPath.GetLength();
    }
    // The answer from the export's own table, into a buffer that fits any path the record holds.
    std::vector<char> vecBuf(size_t(std::max(id.dwVDiskLength, id.dwPkgPathLength)) + 1, 0);
    // The buffer is one byte longer than the longer path and zero-filled, so lengths 12 and 30
    // give 31 bytes and the copied text is always terminated.
    id.nResult = answers.Answer(dwId, vecBuf.data(), uint32_t(vecBuf.size()));
    // The answer text is kept only when Answer returns nonzero.
    if (id.nResult) id.strAnswer = vecBuf.data();
    const auto it = trace.m_mapSteps.find(dwId);
    if (it != trace.m_mapSteps.end()) id.steps = it->second;
    // Membership comes from the verified copies, not from the merged catalogue, so an id can be
    // listed yet pruned, or absent from every list.
    id.bPruned = trace.m_setPruned.count(dwId) != 0;
    id.bInMenu = listed.Holds(EPkgList::Menu, dwId);
    id.bInExt = listed.Holds(EPkgList::Extension, dwId);
    id.bInStore = listed.Holds(EPkgList::Store, dwId);
    return id;
}
}  // namespace

// Returns 0 with strError only when the directory is missing or no private directory can be made.
// Missing lists, failed checks and a failed load still return 1, with the details left in load.
// load is cleared first, so nothing from an earlier call survives.
int ExplainDirectory(const std::string& strDataDir, EIdSet idSet, const std::vector<uint32_t>& vecIds,
                     bool bLibraryLog, SCatalogueLoad& load, std::string& strError) {
    load = SCatalogueLoad();
    load.strDataDir = strDataDir;
    std::error_code ec;
    if (!fs::is_directory(strDataDir, ec)) {
        strError = strDataDir + ": not a directory";
        return 0;
    }
    // The private directory lives until the function returns, so the copies, the log file and the
    // loaded list all stay valid while the ids are explained.
    const CPrivateDir dir("pkglist-explain");
    if (dir.Path().empty()) {
        strError = "cannot make a private temporary directory";
        return 0;
    }
    SListedIds listed;
    CopyAndCheckLists(strDataDir, dir.Path(), load, listed);
    CExplainTrace trace(load);
    CPackageList list;
    load.nLoadResult = LoadCopies(dir.Path(), bLibraryLog, trace, list);
    // Built only after the load has finished, so it answers from the merged catalogue.
    const CPackageAnswers answers(list);  // as a host's load publishes them
    for (const uint32_t dwId : ChooseIds(idSet, vecIds, load, listed))
        load.ids.push_back(ExplainId(dwId, list, answers, trace, listed));
    return 1;
}
