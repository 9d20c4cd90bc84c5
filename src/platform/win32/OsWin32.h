// The Win32 backend's one include of the system header; never seen by the core.
#pragma once
#ifndef _WIN32
#error "Win32 backend built for another system"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

inline bool OsIsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

#include <cstdint>
#include <memory>

#include "platform/OsFault.h"
#include "platform/OsFile.h"

// A directory search that is closed however its reader leaves, a throw included.
struct SFindCloser {
    void operator()(HANDLE h) const { FindClose(h); }
};
using FindPtr = std::unique_ptr<void, SFindCloser>;

// The fault seam's verdict on a call about to be made: true, with the last
// error set to the injected code, when it is to fail.
bool OsWin32Fault(EOsCall call);
