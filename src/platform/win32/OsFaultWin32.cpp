#include <atomic>

#include "platform/OsFault.h"

namespace {
// One test thread arms and reads; the armed flag keeps every other run of the
// library at one relaxed load per call.
std::atomic<bool> s_bArmed{false};
std::atomic<uint32_t> s_dwCalls{0};
std::atomic<uint32_t> s_dwMatching{0};
std::atomic<uint32_t> s_dwFired{0};
SOsFaultPlan s_plan;
}  // namespace

void OsArmFault(const SOsFaultPlan& plan) {
    s_bArmed.store(false);
    s_plan = plan;
    s_dwCalls.store(0);
    s_dwMatching.store(0);
    s_dwFired.store(0);
    s_bArmed.store(true);
}

uint32_t OsFaultCalls() { return s_dwCalls.load(); }

uint32_t OsFaultsFired() { return s_dwFired.load(); }

EOsFault OsFaultNext(EOsCall call, int& nSystemCode) {
    nSystemCode = 0;
    if (!s_bArmed.load(std::memory_order_relaxed)) return EOsFault::None;
    s_dwCalls.fetch_add(1);
    if (s_plan.fault == EOsFault::None || (s_plan.call != EOsCall::Any && s_plan.call != call)) return EOsFault::None;
    const uint32_t dwMatching = s_dwMatching.fetch_add(1) + 1;
    if (s_plan.dwCall != 0 && dwMatching != s_plan.dwCall) return EOsFault::None;
    // A block can only run short of memory; a file call can meet anything.
    if (call == EOsCall::Block && s_plan.fault != EOsFault::NoMemory && s_plan.fault != EOsFault::SystemCode)
        return EOsFault::None;
    s_dwFired.fetch_add(1);
    nSystemCode = s_plan.nSystemCode;
    return s_plan.fault;
}
