// The floors every reader of the list files pays; zlib, ISA-L and the system
// only, so the fresh-process probe carries nothing of the library.
#pragma once

#include <string>

// The floor of a load, for one file: read whole with plain reads into a new
// buffer and its CRC checked by zlib against its trailer, as any reader of
// these files must at least do. With pszCopy (a native path), the bytes are
// then written whole to a new file in pszCopy's directory, which is closed
// and renamed to pszCopy: what a load that makes a working copy must also
// do. True when the CRC matched and the copy, if asked, was written.
bool ReadAndZlibCheckFile(const std::string& strNativePath, const char* pszCopy = nullptr);

// The same work done the fastest way this machine knows: the file mapped
// read-only and its CRC checked by ISA-L (the same CRC as zlib's), and the
// copy, if asked, made by the kernel (copy_file_range into a new file in
// pszCopy's directory, then renamed to pszCopy), with a write from the
// mapping only where the kernel refuses that copy. Same result convention.
bool MapAndIsalCheckFile(const std::string& strNativePath, const char* pszCopy = nullptr);

// A backslash path as the host system spells it.
std::string NativePath(std::string strPath);
