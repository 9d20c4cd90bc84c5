// The floor every reader of the list files pays; needs zlib only, so the
// fresh-process probe carries nothing of the library.
#pragma once

#include <string>

// The floor of a load, for one file: read whole with plain reads into a new
// buffer and its CRC checked by zlib against its trailer, as any reader of
// these files must at least do. Takes a native path; true when it matched.
bool ReadAndZlibCheckFile(const std::string& strNativePath);

// A backslash path as the host system spells it.
std::string NativePath(std::string strPath);
