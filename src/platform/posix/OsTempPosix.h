// The POSIX backend's side of temporaries' names (OsTempNames.h): who this
// writer is, for the write room to name its temporaries. Included by the
// POSIX backend only.
#pragma once

#include <string>

// The name of this process's next temporary for strNative.
std::string OsNextTempName(const std::string& strNative);
