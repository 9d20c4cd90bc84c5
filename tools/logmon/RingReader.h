// Reader side of the live log channel: follows the ring of a mapped block,
// hands each new complete line to a callback, and reports every line it could
// not hand over (LevelDB's log::Reader::Reporter does the same for a log file).
//
// What the reader goes by:
// - The claim count at offset 8 (RING_CLAIM_WRAP in LogChannel.h). A writer
//   that keeps it counts each slot it claims, right after the claim, so the
//   count tells exactly how many lines came since the last read, laps
//   included. Its remainder by 127 runs in step with nNextSlot; a writer that
//   leaves it 0 puts them out of step, and the reader then goes by nNextSlot
//   alone, which cannot count laps: it sees a lap only as changed slots.
// - Fingerprints of what it last saw in each slot (level and text). Outside
//   the window of new claims no slot may change; one that did means the
//   writer went round uncounted or a host's open wiped the ring. The reader
//   then reads the whole ring, oldest first, skipping lines it has taken, and
//   reports that lines may be lost without a count.
// - A slot is complete when its text ends with "\n" before the NUL (every line
//   the writer posts does). The writer claims a slot before it clears and
//   fills it, so a claimed slot may still be empty, half written, or still hold
//   the line of a lap ago. Such a slot is kept pending and looked at again at
//   every poll, while the lines after it go out: it is handed over when it
//   holds a new line. After WAIT_MS it is settled: an incomplete one is
//   reported as unfinished (a writer that died or hangs), a complete one that
//   still equals the line of a lap ago is taken as that line logged again
//   (and watched on: should a slow writer still fill it, that line goes out
//   too). One that a later claim takes before it completes is reported lost.
//
// The reader works on a copy of the ring that TakeRingSnapshot makes
// consistent: the header, count included, read the same before and after the
// slots were copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "log/LogChannel.h"

// Copies the ring out of a block through fnRead(dest, offset, count) (false
// when the block no longer holds it): the header, the slots, then the header
// again, until both reads of the whole header agree. A lap during the copy
// leaves nNextSlot where it was but moves the claim count, so only the whole
// header tells. Gives up agreeing after a few rounds (a writer posting
// without pause): the last copy stands, and its torn slots are pending.
//
// A writer moves nNextSlot first and its claim count after it. The header is
// taken only where the count reads the same before and after nNextSlot: then
// the two differ by the writers between claim and count alone, as the reader
// allows for. A header torn by a writer that finished in between showed the
// count ahead of nNextSlot, or far behind it, which looks like a writer that
// keeps no count.
template <class FRead>
bool TakeRingSnapshot(FRead&& fnRead, SRingHeader& ring) {
    constexpr int ROUNDS = 8;
    constexpr uint32_t SLOTS_OFFSET = uint32_t(offsetof(SRingHeader, aSlots));
    constexpr uint32_t COUNT_OFFSET = uint32_t(offsetof(SRingHeader, dwReserved1));
    static_assert(COUNT_OFFSET + 4 == RING_HEADER_SIZE, "the claim count ends the header");
    const auto fnReadHeader = [&fnRead](uint32_t* pdwHeader) {
        for (int i = 0; i < ROUNDS; ++i) {
            uint32_t dwCountAfter = 0;
            if (!fnRead(pdwHeader + COUNT_OFFSET / 4, COUNT_OFFSET, 4u) || !fnRead(pdwHeader, 0u, COUNT_OFFSET) ||
                !fnRead(&dwCountAfter, COUNT_OFFSET, 4u))
                return false;
            if (dwCountAfter == pdwHeader[COUNT_OFFSET / 4]) break;
        }
        return true;
    };
    uint32_t adwBefore[RING_HEADER_SIZE / 4] = {};
    uint32_t adwAfter[RING_HEADER_SIZE / 4] = {};
    if (!fnReadHeader(adwBefore)) return false;
    bool bSame = false;
    for (int i = 0; i < ROUNDS && !bSame; ++i) {
        if (i) memcpy(adwBefore, adwAfter, sizeof(adwAfter));
        if (!fnRead(&ring.aSlots, SLOTS_OFFSET, uint32_t(sizeof(ring.aSlots)))) return false;
        if (!fnReadHeader(adwAfter)) return false;
        bSame = memcmp(adwBefore, adwAfter, sizeof(adwAfter)) == 0;
    }
    // Agreed: nothing was claimed during the copy. Given up: the header read
    // after the slots, so that every slot a writer changed during the copy
    // lies inside its window (pending when copied before its line), and none
    // beyond it looks like a lap nobody counted.
    memcpy(&ring, bSame ? adwBefore : adwAfter, RING_HEADER_SIZE);
    return true;
}

// What one poll could not hand over.
struct SRingLoss {
    uint64_t qOverwritten = 0;  // counted lines a lap overwrote before they were read
    uint32_t nUnfinished = 0;   // claimed slots never completed, or overwritten while pending
    bool bUncounted = false;    // slots changed outside the window: a lap without a count, or a wipe
    bool Any() const { return qOverwritten != 0 || nUnfinished != 0 || bUncounted; }
};

class CRingReader {
public:
    // How long a claimed slot may stay incomplete or unchanged before it is
    // settled. A writer preempted between its claim and its fill on a busy
    // machine can take a quarter of a second; a second rarely passes.
    static constexpr uint64_t WAIT_MS = 1000;
    // Writers between their claim and their count at one moment, at most.
    static constexpr uint32_t MAX_UNCOUNTED = 16;

    explicit CRingReader(const SRingHeader* pRing) : m_pRing(pRing) {}

    // Takes the current position. Without bHistory the lines in the ring now
    // count as read (those still being written too, once they complete); with
    // it the first poll hands them over, oldest first.
    void Start(bool bHistory, uint64_t qNowMs) {
        const SHeader head = ReadHeader();
        m_nRead = head.nNext;
        m_dwClaim = head.dwClaims;
        m_bCounted = head.bCounted;
        m_nPending = 0;
        m_bHistory = bHistory;
        for (uint32_t s = 0; s < RING_SLOTS; ++s) m_aqSeen[s] = bHistory ? 0 : Fingerprint(s);
        if (bHistory) return;
        // The newest slots may be in flight: wait for them too, silently.
        const uint32_t nClaimed = ClaimedBehind(head);
        for (uint32_t k = nClaimed < MAX_UNCOUNTED ? nClaimed : MAX_UNCOUNTED; k > 0; --k) {
            const uint32_t s = (head.nNext + RING_SLOTS - k) % RING_SLOTS;
            if (m_aqSeen[s] == 0) AddPending(s, 0, false, 0, true, qNowMs);
        }
    }

    // Calls fnLine(level, text) for each new complete line, oldest claim first
    // (a pending slot goes out when it completes, after the lines that passed
    // it). Returns what could not be handed over since the previous poll.
    template <class F>
    SRingLoss Poll(F&& fnLine, uint64_t qNowMs) {
        SRingLoss loss;
        const SHeader head = ReadHeader();
        const uint32_t nAhead = (head.nNext + RING_SLOTS - m_nRead) % RING_SLOTS;
        // Lines claimed since the last poll: counted when both ends were.
        uint64_t qNew = nAhead;
        bool bWiped = false;
        if (head.bCounted && m_bCounted) {
            const uint32_t dwDelta = ClaimsBetween(m_dwClaim, head.dwClaims);
            if (dwDelta > RING_CLAIM_WRAP / 2)
                bWiped = true;  // the count went back: a new host's open
            else
                qNew = dwDelta;
        }
        // A lap leaves every slot written; a ring with many empty ones was wiped.
        if (qNew >= RING_SLOTS && CountIncomplete() > MAX_UNCOUNTED) bWiped = true;
        const uint32_t nWindow = qNew < RING_SLOTS ? uint32_t(qNew) : RING_SLOTS;
        const uint32_t nFirst = (head.nNext + RING_SLOTS - nWindow) % RING_SLOTS;
        const bool bWholeRing = m_bHistory || bWiped || ChangedOutside(nFirst, nWindow);

        if (bWholeRing) {
            DropPending();  // the pass below takes whatever they hold now
            // Oldest first from nNextSlot; lines already taken are skipped.
            loss.bUncounted = !m_bHistory;
            const uint32_t nClaimed = ClaimedBehind(head);
            for (uint32_t k = RING_SLOTS; k > 0; --k) {
                const uint32_t s = (head.nNext + RING_SLOTS - k) % RING_SLOTS;
                const uint64_t q = Fingerprint(s);
                if (q != 0 && q != m_aqSeen[s]) {
                    Hand(fnLine, s, q);
                } else if (q == 0 && k <= nClaimed && k <= MAX_UNCOUNTED) {
                    AddPending(s, ClaimsBetween(k, head.dwClaims), head.bCounted, 0, false, qNowMs);
                } else {
                    m_aqSeen[s] = q;
                }
            }
            m_bHistory = false;
        } else {
            ResolvePending(fnLine, head, nFirst, nWindow, qNowMs, loss);
            loss.qOverwritten = qNew - nWindow;
            for (uint32_t k = nWindow; k > 0; --k) {  // every one of them claimed since the last poll
                const uint32_t s = (head.nNext + RING_SLOTS - k) % RING_SLOTS;
                const uint64_t q = Fingerprint(s);
                if (q != 0 && q != m_aqSeen[s])
                    Hand(fnLine, s, q);
                else
                    AddPending(s, ClaimsBetween(k, head.dwClaims), head.bCounted, m_aqSeen[s], false, qNowMs);
            }
        }
        m_nRead = head.nNext;
        m_dwClaim = head.dwClaims;
        m_bCounted = head.bCounted;
        return loss;
    }

    // Pending slots that would be reported if the run ended now (claimed,
    // never completed); the caller reports them when it stops.
    uint32_t PendingLines() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < m_nPending; ++i) {
            const SPending& p = m_aPending[m_anPending[i]];
            n += p.bSilent || p.bSettled ? 0 : 1;
        }
        return n;
    }

private:
    static constexpr uint64_t ANY = ~uint64_t(0);  // a settled slot whose later change means nothing

    struct SHeader {
        uint32_t nNext;     // 0 to 126
        uint32_t dwClaims;  // claims so far, writers in flight included, when bCounted
        bool bCounted;
    };

    struct SPending {
        uint64_t qStale;   // what the slot held before its claim
        uint64_t qSince;   // when it was first found pending
        uint32_t dwClaim;  // its claim's index, when bCounted
        bool bCounted;
        bool bSilent;   // in flight at the start: taken, never handed over
        bool bSettled;  // handed over as a repeat: watched for a late writer's line until reclaimed
    };

    // dwTo - dwFrom on the claim count's circle; both below RING_CLAIM_WRAP.
    static uint32_t ClaimsBetween(uint32_t dwFrom, uint32_t dwTo) {
        return uint32_t((uint64_t(dwTo) + RING_CLAIM_WRAP - dwFrom) % RING_CLAIM_WRAP);
    }

    SHeader ReadHeader() const {
        SHeader head{};
        const uint32_t nRaw = m_pRing->nNextSlot;
        head.nNext = nRaw < RING_SLOTS ? nRaw : nRaw % RING_SLOTS;
        const uint32_t dwCount = m_pRing->dwReserved1 % RING_CLAIM_WRAP;
        // Writers count right after they claim: the count trails nNextSlot by
        // the few between the two. Far more means a writer that does not count.
        const uint32_t nUncounted = (head.nNext + RING_SLOTS - dwCount % RING_SLOTS) % RING_SLOTS;
        // A count of 0 with claims made is a writer that does not count.
        head.bCounted = nUncounted <= MAX_UNCOUNTED && (dwCount != 0 || head.nNext == 0);
        head.dwClaims = head.bCounted ? uint32_t((uint64_t(dwCount) + nUncounted) % RING_CLAIM_WRAP) : 0;
        return head;
    }

    // How many slots before nNextSlot hold claims of this ring's life: the
    // count says; without it, a ring whose slots past nNextSlot are all
    // incomplete has not gone round yet.
    uint32_t ClaimedBehind(const SHeader& head) const {
        if (head.bCounted) return head.dwClaims < RING_SLOTS ? head.dwClaims : RING_SLOTS;
        for (uint32_t s = head.nNext; s < RING_SLOTS; ++s)
            if (Fingerprint(s) != 0) return RING_SLOTS;
        return head.nNext;
    }

    uint32_t CountIncomplete() const {
        uint32_t n = 0;
        for (uint32_t s = 0; s < RING_SLOTS; ++s) n += Fingerprint(s) == 0 ? 1 : 0;
        return n;
    }

    // True when a slot outside the window of new claims, and not pending,
    // holds something other than what the reader saw there.
    bool ChangedOutside(uint32_t nFirst, uint32_t nWindow) const {
        for (uint32_t k = nWindow; k < RING_SLOTS; ++k) {
            const uint32_t s = (nFirst + k) % RING_SLOTS;
            if (m_abPending[s] || m_aqSeen[s] == ANY) continue;
            if (Fingerprint(s) != m_aqSeen[s]) return true;
        }
        return false;
    }

    template <class F>
    void Hand(F& fnLine, uint32_t s, uint64_t qFingerprint) {
        m_aqSeen[s] = qFingerprint;
        fnLine(m_pRing->aSlots[s].dwLevel, m_pRing->aSlots[s].szText);
    }

    void DropPending() {
        for (uint32_t i = 0; i < m_nPending; ++i) m_abPending[m_anPending[i]] = false;
        m_nPending = 0;
    }

    void AddPending(uint32_t s, uint32_t dwClaim, bool bCounted, uint64_t qStale, bool bSilent, uint64_t qNowMs) {
        if (m_abPending[s]) return;
        m_abPending[s] = true;
        m_aPending[s] = SPending{qStale, qNowMs, dwClaim, bCounted, bSilent, false};
        m_anPending[m_nPending++] = s;
    }

    // Looks at each pending slot again, oldest claim first. One that a new
    // claim took since (it lies in the window, or its count is a lap behind)
    // is lost; one holding a new line goes out; one past its wait is settled.
    template <class F>
    void ResolvePending(F& fnLine, const SHeader& head, uint32_t nFirst, uint32_t nWindow, uint64_t qNowMs,
                        SRingLoss& loss) {
        uint32_t nKept = 0;
        for (uint32_t i = 0; i < m_nPending; ++i) {
            const uint32_t s = m_anPending[i];
            SPending& p = m_aPending[s];
            bool bReclaimed = (s + RING_SLOTS - nFirst) % RING_SLOTS < nWindow;
            if (p.bCounted && head.bCounted)
                bReclaimed = bReclaimed || ClaimsBetween(p.dwClaim, head.dwClaims) > RING_SLOTS;
            const uint64_t q = Fingerprint(s);
            bool bDone = true;
            if (bReclaimed) {
                loss.nUnfinished += p.bSilent || p.bSettled ? 0 : 1;
            } else if (q != 0 && q != p.qStale) {
                if (p.bSilent)
                    m_aqSeen[s] = q;
                else
                    Hand(fnLine, s, q);
            } else if (p.bSettled || qNowMs - p.qSince < WAIT_MS) {
                bDone = false;
            } else if (q == 0) {
                loss.nUnfinished += p.bSilent ? 0 : 1;
                m_aqSeen[s] = ANY;
            } else if (!p.bSilent) {
                // The same line logged again a lap later, most likely; a
                // writer that still clears and fills the slot is handed over
                // too, until a new claim takes the slot.
                Hand(fnLine, s, q);
                p.qStale = q;
                p.bSettled = true;
                bDone = false;
            } else {
                m_aqSeen[s] = q;
            }
            if (bDone)
                m_abPending[s] = false;
            else
                m_anPending[nKept++] = s;
        }
        m_nPending = nKept;
    }

    static bool IsComplete(const SRingSlot& slot) {
        const void* pNul = memchr(slot.szText, 0, sizeof(slot.szText));
        if (!pNul) return false;
        const size_t nLength = size_t(static_cast<const char*>(pNul) - slot.szText);
        return nLength > 0 && slot.szText[nLength - 1] == '\n';
    }

    // 0 stands for an incomplete slot; ANY is never a fingerprint.
    uint64_t Fingerprint(uint32_t s) const {
        const SRingSlot& slot = m_pRing->aSlots[s];
        if (!IsComplete(slot)) return 0;
        uint64_t q = 14695981039346656037ull;  // FNV-1a
        auto mix = [&q](uint8_t b) { q = (q ^ b) * 1099511628211ull; };
        for (int i = 0; i < 4; ++i) mix(uint8_t(slot.dwLevel >> (8 * i)));
        for (const char* p = slot.szText; *p; ++p) mix(uint8_t(*p));
        return q == 0 || q == ANY ? 1 : q;
    }

    const SRingHeader* m_pRing;
    uint32_t m_nRead = 0;
    uint32_t m_dwClaim = 0;
    bool m_bCounted = false;
    bool m_bHistory = false;
    uint64_t m_aqSeen[RING_SLOTS] = {};
    bool m_abPending[RING_SLOTS] = {};
    SPending m_aPending[RING_SLOTS] = {};
    uint32_t m_anPending[RING_SLOTS] = {};  // pending slots, oldest claim first
    uint32_t m_nPending = 0;
};
