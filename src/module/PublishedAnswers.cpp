#include "module/PublishedAnswers.h"

#include <atomic>

#include "platform/OsSystem.h"

SLookupCount s_aAnswerLookups[LOOKUP_COUNTS];
std::atomic<const CPackageAnswers*> s_pPublishedAnswers{nullptr};

namespace {

// Withdrawn answers a lookup may still read; touched by publications only.
// When all are taken, further ones are left allocated and forgotten.
constexpr size_t KEPT_MAX = 8;
const CPackageAnswers* s_apKept[KEPT_MAX] = {};

// P2: true once every count has been seen at 0 since the caller's exchange;
// false when LOOKUP_WAIT_MS went by first. A few yields first, for lookups
// that are about to return; then pauses of a millisecond.
bool WaitForLookups() {
    constexpr unsigned YIELD_ROUNDS = 8;
    bool abDone[LOOKUP_COUNTS] = {};
    const uint64_t qwStart = OsGetMonotonicMs();
    for (unsigned nRound = 0;; ++nRound) {
        bool bAllDone = true;
        for (unsigned i = 0; i < LOOKUP_COUNTS; ++i) {
            if (!abDone[i]) abDone[i] = s_aAnswerLookups[i].nInside.load(std::memory_order_seq_cst) == 0;
            bAllDone = bAllDone && abDone[i];
        }
        if (bAllDone) return true;
        if (OsGetMonotonicMs() - qwStart >= LOOKUP_WAIT_MS) return false;
        OsSleep(nRound < YIELD_ROUNDS ? 0 : 1);
    }
}

void Keep(const CPackageAnswers* pAnswers) {
    for (const CPackageAnswers*& pKept : s_apKept) {
        if (!pKept) {
            pKept = pAnswers;
            return;
        }
    }
    // No room: left allocated, the only safe choice left.
}

bool AnyKept() {
    for (const CPackageAnswers* pKept : s_apKept)
        if (pKept) return true;
    return false;
}

void FreeKept() {
    for (const CPackageAnswers*& pKept : s_apKept) {
        delete pKept;
        pKept = nullptr;
    }
}
}  // namespace

void PublishAnswers(std::unique_ptr<const CPackageAnswers> pAnswers) {
    // Pairs with CAnswersLookup: seq_cst here and at the counts' loads in
    // WaitForLookups (P2), as at the lookup's increment and load (L1, L2), so
    // that a lookup either sees the new table or has its count seen by P2;
    // acquire/release alone would let both read the older value and free a
    // table still read. The exchange also releases the new table to L2.
    const CPackageAnswers* pOld = s_pPublishedAnswers.exchange(pAnswers.release(), std::memory_order_seq_cst);  // P1
    if (!pOld && !AnyKept()) return;  // nothing to free: no wait
    if (!WaitForLookups()) {
        if (pOld) Keep(pOld);
        return;
    }
    delete pOld;  // P3
    FreeKept();
}

size_t GetKeptAnswerCount() {
    size_t n = 0;
    for (const CPackageAnswers* pKept : s_apKept) n += pKept != nullptr;
    return n;
}
