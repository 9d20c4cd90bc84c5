// pkglist doctor: the probe's facts judged by the rules (DoctorParts.h).
#include "DoctorParts.h"

// Any status other than Ok or Warn reads as "FAIL".
const char* DoctorStatusText(EDoctorStatus status) {
    return status == EDoctorStatus::Ok ? "OK" : status == EDoctorStatus::Warn ? "WARN" : "FAIL";
}

// Relies on the enum's order Ok < Warn < Fail, so std::max keeps the gravest; no checks at all
// gives Ok.
EDoctorStatus SDoctorReport::Worst() const {
    EDoctorStatus worst = EDoctorStatus::Ok;
    for (const auto& c : checks) worst = std::max(worst, c.status);
    return worst;
}

// Stays empty until some right file knows its answer; a known true wins, e.g. {unknown, false}
// gives false and {false, true} gives true.
std::optional<bool> SDoctorReport::ListsChanged() const {
    std::optional<bool> bChanged;
    for (const SRightLook& rf : rights)
        if (rf.bListChanged) bChanged = bChanged.value_or(false) || *rf.bListChanged;
    return bChanged;
}

SDoctorReport RunDoctor(const std::optional<std::string>& strHostExe) {
    SDoctorReport r;
    ProbeMachine(r, strHostExe);
    JudgeReport(r);
    return r;
}

// A Warn alone already gives 1.
int DoctorExitCode(const SDoctorReport& report) { return report.Worst() == EDoctorStatus::Ok ? 0 : 1; }
