// The refresh: the load run again on a host's thread, outside the system's
// loader lock, while lookups go on, and what it remembers of the last load.
#pragma once

#include <string>

#include "datafile/PkgLists.h"
#include "platform/OsFile.h"

class CPackageList;

// Remembers what a load just built from: the client view's directory, each
// list's stamp as it was seen before the load read it (a later change then
// shows at the next refresh, never goes unseen), whether the list took part
// and whether its right file holds what it gave. list is the loaded
// catalogue, not yet destroyed.
void NoteLoadedLists(const std::string& strDir, const SFileStamp (&aStamps)[PKG_LIST_COUNT], CPackageList& list);

// The export's work: 1 when a new table was published, 0 when no list
// changed (or every one that changed cannot be read now), -1 on failure
// with the answers in force untouched. Serialised: a second caller waits
// for the first and then runs itself.
int RefreshPkgListNow();

// Gives back what the refresh remembers, at unload. A refresh running then
// is the host's error: what it remembers is then left allocated.
void ReleaseRefreshState();
