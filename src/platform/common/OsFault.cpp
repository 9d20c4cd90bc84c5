/*
 * Injects faults into system calls for tests and reports call points to an observer. OsArmFaults
 * copies the plans and resets the counters. OsFaultNext then counts each call and lets the first
 * plan whose call kind matches decide: it fires on that plan's dwCall-th match, or on every match
 * when dwCall is 0. OsFaultPoint passes a point to the callback that OsObservePoints set.
 */
#include <atomic>

#include "platform/OsFault.h"

namespace {
// One test thread arms and reads; the armed flag keeps every other run of the
// library at one relaxed load per call.
std::atomic<bool> s_bArmed{false};
std::atomic<uint32_t> s_dwCalls{0};
std::atomic<uint32_t> s_dwFired{0};
SOsFaultPlan s_aPlans[OS_FAULT_PLANS];
std::atomic<uint32_t> s_adwMatching[OS_FAULT_PLANS];
uint32_t s_dwPlans = 0;
std::atomic<PFN_OS_OBSERVER> s_pfnObserver{nullptr};
}  // namespace

void OsObservePoints(PFN_OS_OBSERVER pfnObserver) { s_pfnObserver.store(pfnObserver); }

// The observer's answer is returned as is; with no observer set, every point answers 0.
uint32_t OsFaultPoint(EOsCall point, const char* pszPath, uint32_t dwArg) {
    const PFN_OS_OBSERVER pfnObserver = s_pfnObserver.load(std::memory_order_relaxed);
    return pfnObserver ? pfnObserver(point, pszPath, dwArg) : 0;
}

void OsArmFaults(const SOsFaultPlan* pPlans, uint32_t dwCount) {
    // The flag is cleared first, so OsFaultNext stops at its first check while the plans are
    // rewritten. The store of true at the end arms the new plans.
    s_bArmed.store(false);
    // Plans past OS_FAULT_PLANS are dropped without a report.
    s_dwPlans = dwCount < OS_FAULT_PLANS ? dwCount : OS_FAULT_PLANS;
    for (uint32_t i = 0; i < s_dwPlans; ++i) {
        s_aPlans[i] = pPlans[i];
        s_adwMatching[i].store(0);
    }
    s_dwCalls.store(0);
    s_dwFired.store(0);
    s_bArmed.store(true);
}

void OsArmFault(const SOsFaultPlan& plan) { OsArmFaults(&plan, 1); }

uint32_t OsFaultCalls() { return s_dwCalls.load(); }

uint32_t OsFaultsFired() { return s_dwFired.load(); }

EOsFault OsFaultNext(EOsCall call, int& nSystemCode) {
    nSystemCode = 0;
    if (!s_bArmed.load(std::memory_order_relaxed)) return EOsFault::None;
    s_dwCalls.fetch_add(1);
    for (uint32_t i = 0; i < s_dwPlans; ++i) {
        const SOsFaultPlan& plan = s_aPlans[i];
        if (plan.fault == EOsFault::None || (plan.call != EOsCall::Any && plan.call != call)) continue;
        // fetch_add returns the count from before this call, so matches are numbered from 1. With
        // dwCall 3, the first two matches return None and the third fires.
        const uint32_t dwMatching = s_adwMatching[i].fetch_add(1) + 1;
        if (plan.dwCall != 0 && dwMatching != plan.dwCall) return EOsFault::None;
        // A block can only run short of memory; a file call can meet anything.
        if (call == EOsCall::Block && plan.fault != EOsFault::NoMemory && plan.fault != EOsFault::SystemCode)
            return EOsFault::None;
        s_dwFired.fetch_add(1);
        nSystemCode = plan.nSystemCode;
        return plan.fault;
    }
    return EOsFault::None;
}
