// The floor every reader of the list files pays; needs zlib only, so the
// fresh-process probe carries nothing of the library.
#pragma once

#include <string>

// The floor of a load, for one file: read whole with plain reads into a new
// buffer and its CRC checked by zlib against its trailer, as any reader of
// these files must at least do. With pszCopy (a native path), the bytes are
// then written whole to a new file in pszCopy's directory, which is closed
// and renamed to pszCopy: what a load that makes a working copy must also
// do. True when the CRC matched and the copy, if asked, was written.
bool ReadAndZlibCheckFile(const std::string& strNativePath, const char* pszCopy = nullptr);

// A backslash path as the host system spells it.
std::string NativePath(std::string strPath);
