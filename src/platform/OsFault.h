// Test seam, the one for every platform call: a chosen call the file layer
// makes to the system fails, and a test may watch the layer's points.
//
// Every call on the path of a list (open, status, lock, read, write, rename,
// link, delete, directory read, the large blocks a list is read through) asks
// OsFaultNext first. Armed with a plan, the chosen call fails as the system
// would fail it; every call is counted whether it fails or not, so a test can
// learn how many calls one load makes and then walk over all of them. A kind
// a call cannot meet (a memory block that cannot be "held") lets it run.
//
// Beside the counted calls stand the points (a whole write begins, its
// temporary is written, another process is looked at, a pause): never
// counted, never met by a plan, shown to the one observer a test may set,
// which can fail them, act there (tear a file, end its process) or stand in
// for a pause, so a test waits on the k-th pause instead of the clock.
//
// Process-wide, for one test thread; counting only until armed.
#pragma once

#include <cstdint>

enum class EOsFault : uint32_t {
    None = 0,
    Refused,      // lasting: no right to it (access denied)
    Held,         // clears: another process holds it (would block, sharing)
    IoError,      // lasting: the device failed the transfer
    Interrupted,  // clears at once: a signal arrived during the call
    NoRoom,       // lasting: the disk or quota is full
    NoMemory,     // an allocation, of a block or in the kernel, failed
    SystemCode,   // the plan's own code: errno on POSIX, a Win32 code on Windows
};

// What a call does, for a plan that aims at one sort of call.
enum class EOsCall : uint32_t {
    Any = 0, Open, Status, Lock, Read, Write, Rename, Link, Delete, Directory, Attributes, Block,
    Probe,  // a look taken only to tell one refusal from another (Windows: may a refused rename's target go?)
    // The points, from here on (pszPath and dwArg as the observer is given them):
    FileOpen,        // CFile::Open (the name; the open flags)
    WriteBegins,     // OsWriteFileAtomic begins, or a copy's keep check (OsOpenFileToKeep) before COsFileCopy (the target's name)
    TempUnnamed,     // before a file without a name is made (a code: act as a file system that has none)
    TempWritten,     // the bytes are in the new file, before it takes the target's name (a test may end its process)
    ModuleSnapshot,  // another process's module list is taken (null; the process id)
    ProcessImage,    // another process's executable path is read (null; the process id)
    Pause,           // OsSleep (null; the milliseconds)
};

struct SOsFaultPlan {
    uint32_t dwCall = 0;           // the n-th matching call from the arming on (1 is the next); 0: every one
    EOsCall call = EOsCall::Any;   // which calls match
    EOsFault fault = EOsFault::None;
    int nSystemCode = 0;           // with EOsFault::SystemCode
};

// Arms the seam with a plan and starts the count afresh. A plan of
// EOsFault::None only counts.
void OsArmFault(const SOsFaultPlan& plan);
// Arms up to OS_FAULT_PLANS plans at once, for a case that needs two calls
// to fail together (a refused rename and the look that explains it); the
// first plan a call matches decides.
constexpr uint32_t OS_FAULT_PLANS = 4;
void OsArmFaults(const SOsFaultPlan* pPlans, uint32_t dwCount);
// Calls counted since the last OsArmFault, matching or not.
uint32_t OsFaultCalls();
// How many calls the plan failed.
uint32_t OsFaultsFired();

// The observer: 0 lets the point go on; a code (the core's, as
// OsGetLastError gives it) fails it as the system would. At a Pause any
// answer but 0 means the observer stood in for the wait, and OsSleep returns
// at once. Null stops observing.
using PFN_OS_OBSERVER = uint32_t (*)(EOsCall point, const char* pszPath, uint32_t dwArg);
void OsObservePoints(PFN_OS_OBSERVER pfnObserver);

// For the backends at a point: the observer's answer, 0 with none set.
uint32_t OsFaultPoint(EOsCall point, const char* pszPath, uint32_t dwArg);

// For the backends: counts this call and gives the kind it is to fail with,
// or EOsFault::None to run it; with SystemCode, nSystemCode is the code.
EOsFault OsFaultNext(EOsCall call, int& nSystemCode);
