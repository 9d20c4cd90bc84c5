// The module: the process-wide catalogue and its published answers, the
// exports, and load and unload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datafile/PkgLists.h"
#include "platform/OsSystem.h"

class CPackageList;
class CPackageAnswers;

// The process-wide catalogue, created empty on first call; never null.
CPackageList* GetPkgList();
// The catalogue if one exists now, else null; creates nothing (tests).
CPackageList* PeekPkgList();
// Withdraws the published answers and destroys the catalogue, if there is
// either. Lookups still running keep what they read until they return; if
// one does not return within a bounded wait, its answers are kept allocated.
void ReleasePkgList();
// Publishes the catalogue's answers as it holds them now, replacing any
// published before; GetPkgFullPath answers only from them. Called once the
// catalogue is complete: later changes to the catalogue are not seen until
// the next publication. 1 on success; 0 when memory ran out, with one Error
// line and no answers published at all.
int PublishPkgAnswers();

// Module load: finds the client view, loads its lists into the catalogue,
// publishes the answers and then destroys the catalogue: lookups, Reset and
// the unload need nothing but the answers, and a host keeps only what it
// answers from. 0 when no client view directory was found, else what the
// load gave.
int InitPkgList();
// The same with the client view's directory found: its lists loaded,
// published and the catalogue destroyed. What the load gave.
int InitPkgListFrom(const std::string& strDir);

// Publishes a refresh's answers in place of those in force, unless the
// module is being unloaded: 1 when published, 0 (answers untouched) then.
int PublishRefreshedAnswers(std::unique_ptr<const CPackageAnswers> pAnswers);
// True from the unload notification until the next load notification.
bool IsModuleUnloading();
// How many answer tables were published since the module loaded (tests).
uint32_t GetPublishCount();

// The exports and the entry, as the module defines them.
OS_EXPORT void Reset();
extern "C" OS_EXPORT int GetPkgFullPath(uint32_t dwPkgId, char* pszBuf, uint32_t dwBufLen);
extern "C" OS_EXPORT int RefreshPkgList(void);
