#include "PublishedAnswers.h"

#include <atomic>

#include "../platform/OsSystem.h"

// How lookups and publications interleave
//
// A lookup L, on any host thread:            A publication P, one at a time:
//   L1  count.fetch_add(1)     seq_cst         P1  old = s_pAnswers.exchange(new)   seq_cst
//   L2  p = s_pAnswers.load()  seq_cst         P2  load every count until each has
//   L3  read *p                                    been seen at 0 once              seq_cst
//   L4  count.fetch_sub(1)     release         P3  delete old
//
// Claim: no lookup still reads `old` when P3 frees it.
// The seq_cst operations fall in one total order S. Let L have read `old` at
// L2. Then L2 precedes P1 in S (otherwise L2 reads `new` or a later value),
// so L1 precedes P1, which precedes every load of P2. A seq_cst load reads the
// last change of its count before it in S or a later one, so every P2 load of
// L's count sees L1's increment or what came after it. Each lookup's decrement
// follows its own increment in the count's order of changes, so the count
// reads 0 only once every increment up to there, L1 among them, has been
// matched: L4 has happened. Every change of a count is a read-modify-write,
// so the P2 load that read 0 synchronises with L4's release, and L3 happens
// before P3.
// A lookup whose L2 follows P1 in S reads `new` or something later, never
// `old`: P need not wait for it. So a count seen at 0 once is done with, even
// if it rises again, and P waits for no lookup that began after P1: a stream
// of new lookups cannot starve it.
// Why seq_cst at L1, L2, P1 and P2: each side writes one variable and then
// reads the other's. With acquire and release alone both may read the older
// value, L the old pointer and P a count without L's increment, and P would
// free what L reads. L4 only has to keep L3 before it: release.
// `new` was built before P1, a release; L2 acquires: L3 sees it whole.
// Counts are shared by threads whose stacks hash alike: sharing only makes a
// wait longer, never shorter.
// When the wait runs out of time, `old` is kept (s_apKept) instead of freed.
// A later publication P' frees it once its own wait ends in time: the lookups
// that may read `old` began before P1, so before P'1, and P' waited for them.

struct alignas(64) SLookupCount {  // a cache line each: lookups at once do not share a line they write
    std::atomic<uint32_t> nInside{0};
};

namespace {
constexpr unsigned LOOKUP_COUNT_BITS = 6;
constexpr unsigned LOOKUP_COUNTS = 1u << LOOKUP_COUNT_BITS;
SLookupCount s_aLookups[LOOKUP_COUNTS];

std::atomic<const CPackageAnswers*> s_pAnswers{nullptr};

// Withdrawn answers a lookup may still read; touched by publications only.
// When all are taken, further ones are left allocated and forgotten.
constexpr size_t KEPT_MAX = 8;
const CPackageAnswers* s_apKept[KEPT_MAX] = {};

// Threads' stacks lie at least 64 KiB apart, so the stack's address picks a
// count for the thread without asking the system who it is.
SLookupCount& CountOfThisThread() {
    const volatile unsigned char bHere = 0;
    const auto dwStack = uint32_t(reinterpret_cast<uintptr_t>(&bHere) >> 16);
    return s_aLookups[(dwStack * 0x9E3779B1u) >> (32 - LOOKUP_COUNT_BITS)];
}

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
            if (!abDone[i]) abDone[i] = s_aLookups[i].nInside.load(std::memory_order_seq_cst) == 0;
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

CAnswersLookup::CAnswersLookup() : m_count(CountOfThisThread()) {
    m_count.nInside.fetch_add(1, std::memory_order_seq_cst);  // L1
    m_pAnswers = s_pAnswers.load(std::memory_order_seq_cst);  // L2
}

CAnswersLookup::~CAnswersLookup() { m_count.nInside.fetch_sub(1, std::memory_order_release); }  // L4

void PublishAnswers(std::unique_ptr<const CPackageAnswers> pAnswers) {
    const CPackageAnswers* pOld = s_pAnswers.exchange(pAnswers.release(), std::memory_order_seq_cst);  // P1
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
