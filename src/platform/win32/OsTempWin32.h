// The Win32 backend's side of temporaries' names (OsTempNames.h): who this
// writer is, for the write room to name its temporaries. Included by the
// Win32 backend only.
#pragma once

#include <string>

// The name of this process's next temporary for pszPath.
std::string OsNextTempName(const char* pszPath);
