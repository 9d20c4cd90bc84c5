// The answers that lookups read without a lock, and their publication and
// withdrawal: one pointer to an immutable CPackageAnswers, counts of the
// lookups in progress, and a bounded wait before withdrawn answers are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../catalogue/PackageAnswers.h"

struct SLookupCount;

// One lookup: counted in from construction to destruction, and holding the
// answers that were published when it began. Those stay allocated until the
// lookup ends (unless it outlasts the withdrawal's wait). Any thread; keep it
// on the stack, for as short a time as the lookup takes.
class CAnswersLookup {
public:
    CAnswersLookup();
    ~CAnswersLookup();
    CAnswersLookup(const CAnswersLookup&) = delete;
    CAnswersLookup& operator=(const CAnswersLookup&) = delete;

    // The published answers, or null when none are.
    const CPackageAnswers* Get() const { return m_pAnswers; }

private:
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

// Withdrawn answers kept because a lookup outlasted the wait (tests).
size_t GetKeptAnswerCount();
