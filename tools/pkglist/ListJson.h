// One record of a list file as JSON, both ways: the record objects of the
// list JSON format that build reads and show writes (docs/ListJson.md). A
// field left out keeps the record's default, except PkgId, which every
// record needs. Strings are taken as their bytes unchanged (the list files
// hold ANSI text); {"hex": "..."} gives any bytes exactly. show writes a
// string only for printable ASCII, else the hex form, so that show followed
// by build gives back the same file.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "datafile/PackageRecord.h"

using CJson = nlohmann::ordered_json;

// A JSON document that does not describe records of its kind.
struct CJsonFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The version of every JSON document pkglist writes, as its first key
// "format", and the highest that build reads. Raised when a key goes, is
// renamed or changes its meaning; new keys may come within a version.
constexpr int LIST_JSON_FORMAT = 1;
CJson NewJsonDocument();  // {"format": LIST_JSON_FORMAT}

// Raise CJsonFormatError naming the field; vecWarnings gets one line per
// field that builds but may not be what was meant (a non-ASCII text).
CPackageInfo PackageFromJson(const CJson& j, std::vector<std::string>& vecWarnings);
CPackageExInfo PackageExFromJson(const CJson& j, std::vector<std::string>& vecWarnings);
CJson PackageToJson(const CPackageInfo& info);
CJson PackageExToJson(const CPackageExInfo& exInfo);

// The text a byte field holds, as a table shows it: printable bytes kept,
// others as \xNN, trailing zero bytes dropped.
std::string FieldForTable(const CByteField& field);
std::string TextForTable(const char* pszField, size_t nSize);
std::string BytesForTable(const std::string& strBytes);

// Bytes of a text as JSON: a string when they are printable ASCII, else
// {"hex": "..."}, as show writes fields.
CJson BytesToJson(const std::string& strBytes);
