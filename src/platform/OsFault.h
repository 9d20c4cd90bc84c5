// Test seam: a chosen call the file layer makes to the system fails.
//
// Every call on the path of a list (open, status, lock, read, write, rename,
// link, delete, directory read, the large blocks a list image lives in) asks
// OsFaultNext first. Armed with a plan, the chosen call fails as the system
// would fail it; every call is counted whether it fails or not, so a test can
// learn how many calls one load makes and then walk over all of them. A kind
// a call cannot meet (a memory block that cannot be "held") lets it run.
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

// For the backends: counts this call and gives the kind it is to fail with,
// or EOsFault::None to run it; with SystemCode, nSystemCode is the code.
EOsFault OsFaultNext(EOsCall call, int& nSystemCode);
