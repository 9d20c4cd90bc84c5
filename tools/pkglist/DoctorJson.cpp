// The doctor's JSON (docs/DoctorJson.md): the same facts and checks as the
// text, for collecting from many machines.
#include "DoctorParts.h"
#include "ListJson.h"

namespace {
// An absent file gets only "present": false, so a reader must test "present" before any other key;
// ListJson and RightJson build on this object.
CJson FactsJson(const SFileFacts& f) {
    CJson j;
    j["present"] = f.bExists;
    if (!f.bExists) return j;
    j["type"] = f.strKind;
    j["regular"] = f.bRegular;
    j["size"] = f.nSize;
    j["last_write"] = f.nLastWrite;
    j["links"] = f.dwLinks;
    j["owner"] = f.strOwner;
    j["own"] = f.bOwn;
    j["mode"] = f.strMode;
    return j;
}
// "listed" tells whether a snapshot of the processes was taken at all.
CJson ViewsJson(const SClientViewChoice& v) {
    CJson views;
    views["listed"] = v.nSnapshot != 0;
    views["candidates"] = CJson::array();
    // The index is compared with nChosen to mark the one candidate taken; a negative nChosen marks
    // none.
    for (size_t i = 0; i < v.vecCandidates.size(); ++i) {
        const SClientViewCandidate& c = v.vecCandidates[i];
        views["candidates"].push_back({{"pid", c.dwProcessId},
                                       {"path", c.strPath.empty() ? CJson() : CJson(NativePath(c.strPath))},
                                       {"owner", c.owner.strName},
                                       {"reason", ViewReasonText(c.reason)},
                                       {"error", c.dwError},
                                       {"taken", int(i) == v.nChosen}});
    }
    // The chosen candidate's process id, or null when no client view was taken.
    views["taken"] = v.nChosen >= 0 ? CJson(v.vecCandidates[size_t(v.nChosen)].dwProcessId) : CJson();
    return views;
}

CJson ListJson(const SListLookOut& l) {
    CJson jl = FactsJson(l.facts);
    jl["name"] = PkgListFileName(l.kind);
    jl["path"] = NativePath(l.strPath);
    jl["read"] = l.bRead;
    jl["read_error"] = l.strReadError;
    jl["crc_right"] = l.bCrcRight;
    jl["records"] = l.dwRecords;
    jl["problem"] = l.strProblem;
    // One flag for both signs of a writer at work: a list that changed between the two looks or is
    // held, and a list that does not check and was written within a load's wait.
    jl["being_written"] = l.bChanging || l.bRecentWrite;
    // nAgeMs stays INT64_MAX for a list that was not read, so null stands in for it.
    jl["written_ms_ago"] = l.bRead && l.nAgeMs != INT64_MAX ? CJson(l.nAgeMs) : CJson();
    return jl;
}

CJson RightJson(const SRightLook& rf) {
    CJson jr = FactsJson(rf.facts);
    // A right file is named by its list's file name with "_" added.
    jr["name"] = std::string(PkgListFileName(rf.kind)) + "_";
    jr["path"] = NativePath(rf.strPath);
    // Each unknown optional becomes null rather than false.
    jr["same_bytes"] = rf.bSameBytes ? CJson(*rf.bSameBytes) : CJson();
    jr["list_changed"] = rf.bListChanged ? CJson(*rf.bListChanged) : CJson();
    jr["next_load"] = rf.strNextLoad;
    jr["reason"] = rf.strReason;
    jr["temporaries"] = CJson::array();
    // A process id is written only for a leftover not marked foreign; a foreign one gets null.
    for (const auto& left : rf.vecLeftovers)
        jr["temporaries"].push_back({{"name", left.strName},
                                     {"foreign", left.bForeign},
                                     {"pid", left.bForeign ? CJson() : CJson(left.dwProcessId)},
                                     {"writer_running", left.bWriterAlive},
                                     {"owner", left.strOwner},
                                     {"swept", left.bSwept},
                                     {"why", left.strWhy}});
    return jr;
}

// A size below zero (the -1 it starts at, never measured) and an empty owner (the caller's own)
// both become null.
CJson ObjectJson(const SHostLook::SObject& o) {
    return CJson{{"name", o.strName},
                 {"present", o.bPresent},
                 {"size", o.nSize >= 0 ? CJson(o.nSize) : CJson()},
                 {"foreign_owner", o.strOwner.empty() ? CJson() : CJson(o.strOwner)},
                 {"error", o.strError}};
}

CJson HostJson(const SHostLook& h) {
    CJson jh;
    jh["path"] = NativePath(h.strHostPath);
    // Paths go out in the system's form; the report holds them with backslashes.
    jh["log_dir"] = {{"path", NativePath(h.strLogDir)},
                     {"present", h.logDir.bExists},
                     {"writable", h.bLogWritable},
                     {"write_error", h.strLogWriteError},
                     {"today", h.strTodayFile},
                     {"today_present", h.bTodayExists},
                     {"expired", h.vecExpired}};
    jh["channel"] = {{"name", h.strChannel},
                     {"block", ObjectJson(h.block)},
                     {"event", ObjectJson(h.event)},
                     {"followable", h.bFollowable}};
    return jh;
}
}  // namespace

// "status" and "exit" both come from Worst, so they always agree.
std::string DoctorJson(const SDoctorReport& r) {
    CJson j = NewJsonDocument();
    j["tool"] = "pkglist doctor";
    j["time"] = r.nNow;
    j["user"] = r.strUser;
    j["status"] = DoctorStatusText(r.Worst());
    j["exit"] = DoctorExitCode(r);
    j["client_view"] = ViewsJson(r.views);
    // data_dir is null and data_folder is left out when no client view was taken.
    j["data_dir"] = r.strDataDir.empty() ? CJson() : CJson(NativePath(r.strDataDir));
    if (!r.strDataDir.empty()) {
        j["data_folder"] = {{"present", r.dataDir.bExists},
                            {"writable", r.bDataWritable},
                            {"write_error", r.strDataWriteError},
                            {"free_bytes", r.nFree ? CJson(*r.nFree) : CJson()},
                            {"copies_bytes", r.nCopiesSize}};
    }
    j["lists"] = CJson::array();
    for (const auto& l : r.lists) j["lists"].push_back(ListJson(l));
    j["right_files"] = CJson::array();
    for (const auto& rf : r.rights) j["right_files"].push_back(RightJson(rf));
    const std::optional<bool> bChanged = r.ListsChanged();
    // Null when no right file could tell.
    j["lists_changed"] = bChanged ? CJson(*bChanged) : CJson();
    // Null unless a host executable was given.
    j["host"] = r.host ? HostJson(*r.host) : CJson();
    j["checks"] = CJson::array();
    for (const auto& c : r.checks)
        j["checks"].push_back(
            {{"check", c.strCheck}, {"status", DoctorStatusText(c.status)}, {"detail", c.strDetail}, {"advice", c.strAdvice}});
    // Indented by two spaces, non-ASCII left as it is, and bytes that are not valid UTF-8 replaced
    // rather than raising; a final newline ends the output.
    return j.dump(2, ' ', false, CJson::error_handler_t::replace) + "\n";
}
