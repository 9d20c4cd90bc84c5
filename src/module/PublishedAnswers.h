// The answers that lookups read without a lock, and their publication and
// withdrawal: one pointer to an immutable CPackageAnswers, counts of the
// lookups in progress, and a bounded wait before withdrawn answers are freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "catalogue/PackageAnswers.h"

// How lookups and publications interleave
//
// A lookup L, on any host thread:            A publication P, one at a time:
//   L1  count.fetch_add(1)     seq_cst         P1  old = s_pPublishedAnswers.exchange(new)   seq_cst
//   L2  p = s_pPublishedAnswers.load()  seq_cst         P2  load every count until each has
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

// Lookups in progress, each on a cache line of its own so that threads
// asking at the same time do not all write one line.
struct alignas(64) SLookupCount {
    std::atomic<uint32_t> nInside{0};
};
constexpr unsigned LOOKUP_COUNT_BITS = 6;
constexpr unsigned LOOKUP_COUNTS = 1u << LOOKUP_COUNT_BITS;
// The protocol's two shared variables, defined in PublishedAnswers.cpp and
// touched only by CAnswersLookup and PublishAnswers. In this header so that a
// lookup, a few nanoseconds, pays no call for them.
extern SLookupCount s_aAnswerLookups[LOOKUP_COUNTS];
extern std::atomic<const CPackageAnswers*> s_pPublishedAnswers;

// One lookup: counted in from construction to destruction, and holding the
// answers that were published when it began. Those stay allocated until the
// lookup ends (unless it outlasts the withdrawal's wait). Any thread; keep it
// on the stack, for as short a time as the lookup takes.
class CAnswersLookup {
public:
    // Pairs with PublishAnswers: L1 and L2 must be seq_cst because the
    // publication's exchange (P1) and its reads of the counts (P2) are, and
    // only one total order over all four stops both sides from reading the
    // older value (this lookup the old pointer while the publication misses
    // its count). L2 also acquires the table P1 released, so it is read whole.
    // On x86 any exchange is a full barrier, so no test there can tell a
    // weaker order from this one: the contract lives in this comment.
    CAnswersLookup() : m_count(CountOfThisThread()) {
        m_count.nInside.fetch_add(1, std::memory_order_seq_cst);  // L1
        m_pAnswers = s_pPublishedAnswers.load(std::memory_order_seq_cst);  // L2
    }
    // Release: every read of the table (L3) happens before the publication's
    // P2 load that sees this count drop, so before it frees the table.
    ~CAnswersLookup() { m_count.nInside.fetch_sub(1, std::memory_order_release); }  // L4
    CAnswersLookup(const CAnswersLookup&) = delete;
    CAnswersLookup& operator=(const CAnswersLookup&) = delete;

    // The published answers, or null when none are.
    const CPackageAnswers* Get() const { return m_pAnswers; }

private:
    // Threads' stacks lie at least 64 KiB apart, so the stack's address picks
    // a count for the thread without asking the system who it is.
    static SLookupCount& CountOfThisThread() {
        const volatile unsigned char bHere = 0;
        const auto dwStack = uint32_t(reinterpret_cast<uintptr_t>(&bHere) >> 16);
        return s_aAnswerLookups[(dwStack * 0x9E3779B1u) >> (32 - LOOKUP_COUNT_BITS)];
    }

    SLookupCount& m_count;
    const CPackageAnswers* m_pAnswers = nullptr;
};

// Publishes pAnswers in place of the answers published before (null
// withdraws them), then frees those once no lookup can still be reading them:
// it waits for the lookups in progress, up to LOOKUP_WAIT_MS by the monotonic
// clock. If one is still inside then, the old answers are kept instead and
// freed after a later wait that ends in time. Callers serialise their calls
// (the module holds the catalogue lock); lookups may run throughout.
void PublishAnswers(std::unique_ptr<const CPackageAnswers> pAnswers);

// The wait's budget: a thread suspended or killed inside a lookup must not
// hold an unload, which runs under the system's loader lock.
constexpr uint32_t LOOKUP_WAIT_MS = 250;

// Whether answers are published now: what a withdrawal would free.
inline bool AnswersPublished() { return s_pPublishedAnswers.load(std::memory_order_acquire) != nullptr; }

// Withdrawn answers kept because a lookup outlasted the wait (tests).
size_t GetKeptAnswerCount();
