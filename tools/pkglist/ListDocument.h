// A whole list as a JSON document, both ways, in memory: what pkglist build
// makes of a JSON text, and what show writes for a list that verified. The
// document's form is in docs/ListJson.md; one record's form in ListJson.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ListCheck.h"
#include "ListJson.h"

struct SBuildOptions {
    std::optional<EPkgList> kindGiven;    // --kind
    std::optional<EPkgList> kindOfName;   // what the output file's name says
    bool bAllowDuplicates = false;        // build repeated ids, with a warning each
};

enum class EBuildFault { None, BadInput, Usage };

struct SBuiltList {
    EBuildFault fault = EBuildFault::None;
    std::string strProblem;  // one line without the input's name, when fault != None
    std::vector<std::string> vecWarnings;  // lines without the input's name
    EPkgList kind = EPkgList::Menu;
    size_t nRecords = 0;
    std::string strImage;  // the list file: payload and CRC trailer
};

// Never raises for any input text but exhausted memory. Invalid UTF-8 and
// JSON syntax errors name the record and field they lie in, and never echo
// the input's bytes.
SBuiltList BuildListImage(const std::string& strJson, const SBuildOptions& options);

// show's document of a list that CheckFile or CheckImage accepted.
CJson ListToJson(const SChecked& c);
