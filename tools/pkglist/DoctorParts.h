// The doctor's inner joints: the probe fills a report with what it found,
// the rules judge it into checks with advice, and the renderers tell it.
// Shared by those units only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Doctor.h"

// The library speaks backslash paths whatever the system; the command line
// and the file system speak the system's own.
inline std::string LibraryPath(std::string str) {
    if (std::filesystem::path::preferred_separator == '/') std::replace(str.begin(), str.end(), '/', '\\');
    return str;
}
inline std::string NativePath(std::string str) {
    if (std::filesystem::path::preferred_separator == '/') std::replace(str.begin(), str.end(), '\\', '/');
    return str;
}

// A system error code in words for people.
std::string DoctorErrorText(uint32_t dwError);
// "2021-03-15 10:00:00", local time.
std::string DoctorTimeText(int64_t nUnix);

// Looks at everything without judging it: never locks, writes or waits on
// anything (docs/DoctorJson.md, Doctor.h).
void ProbeMachine(SDoctorReport& r, const std::optional<std::string>& strHostExe);
// Adds the checks, in the order the text shows them, from the probe's facts.
void JudgeReport(SDoctorReport& r);
