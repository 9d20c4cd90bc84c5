// The module: the process-wide catalogue, its exports, finding the client
// view program, and load and unload.
#pragma once

#include <cstdint>
#include <string>

#include "../platform/OsSystem.h"

class CPackageList;

// The process-wide catalogue, created empty on first call; never null.
CPackageList* GetPkgList();
// Withdraws the published answers and destroys the catalogue, if there is
// one. Lookups still running keep what they read until they return; if one
// does not return within a bounded wait, its memory is left allocated.
void ReleasePkgList();
// Publishes the catalogue's answers as it holds them now, replacing any
// published before; GetPkgFullPath answers only from them. Called once the
// catalogue is complete: later changes to the catalogue are not seen until
// the next publication. 1 on success; 0 (nothing published) when memory
// ran out.
int PublishPkgAnswers();

// Finding the client view program.
std::string GetClientViewDir();
// The executable path of the first process named "HalvexView.exe" (letter
// case ignored) whose whole path can be read; empty when there is none.
std::string EnumProcessName();
// Writes the process's executable path into a buffer of OS_MAX_PATH bytes:
// from its module list, or where that list cannot be taken from the system's
// image name. 0 when neither can be read; 1 with the buffer left as it was
// when the module list was taken but its first entry could not be read whole.
int GetProcessModulePath(char* pszBuffer, uint32_t dwProcessId);

// Module load.
int InitPkgList();

// The exports and the entry, as the module defines them.
OS_EXPORT void Reset();
extern "C" OS_EXPORT int GetPkgFullPath(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen);
