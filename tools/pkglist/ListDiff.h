// pkglist diff: what changed between two list files of one kind, or between
// the answers of two client view data directories.
//
// Exit codes, as diff's: 0 equal, 1 different, 2 usage error or a file that
// cannot be compared (unreadable, damaged, or of the other record kind).
#pragma once

#include <optional>
#include <string>

#include "ListCheck.h"

int DiffListFiles(const std::string& strOld, const std::string& strNew, std::optional<EPkgList> kind, bool bJson);
int DiffAnswers(const std::string& strOldDir, const std::string& strNewDir, bool bJson, bool bColour);
