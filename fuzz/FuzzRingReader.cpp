// logmon's ring reader over a block that any process of the host's user can
// write, and that changes while it is read. The input is a script of steps:
// lines posted as the library's writer posts them, slots claimed and filled
// later, raw bytes written anywhere in the block (also in the middle of a
// copy), and polls at a moving clock. Checked on every run:
// - no read outside the block or the copy (ASan: both are allocations of
//   exactly their size);
// - every line handed over lies inside the copy, ends with its newline
//   within its slot, and shows no raw control byte once made visible;
// - a poll always returns (the reader's loops are bounded by the slot count);
// - while only the writer's own steps run, no posted line goes unaccounted:
//   lines handed over plus lines reported lost cover every line posted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "../tools/logmon/RingReader.h"
#include "../tools/logmon/VisibleText.h"

namespace {
class CScript {
public:
    CScript(const uint8_t* pData, size_t nSize) : m_p(pData), m_nLeft(nSize) {}
    bool Done() const { return m_nLeft == 0; }
    uint8_t Byte() {
        if (!m_nLeft) return 0;
        --m_nLeft;
        return *m_p++;
    }
    uint32_t U32() {
        uint32_t dw = 0;
        for (int i = 0; i < 4; ++i) dw |= uint32_t(Byte()) << (8 * i);
        return dw;
    }
    std::string Bytes(size_t nMax) {
        size_t n = Byte();
        if (n > nMax) n = nMax;
        if (n > m_nLeft) n = m_nLeft;
        std::string str(reinterpret_cast<const char*>(m_p), n);
        m_p += n;
        m_nLeft -= n;
        return str;
    }

private:
    const uint8_t* m_p;
    size_t m_nLeft;
};

struct SRun {
    std::unique_ptr<SRingHeader> pLive{new SRingHeader()};
    std::unique_ptr<SRingHeader> pCopy{new SRingHeader()};
    struct SClaim {
        uint32_t nSlot;
        uint64_t qClaim;  // the claim's number
        uint64_t qTime;   // the reader's clock when it was made
    };
    std::deque<SClaim> deqClaimed;  // slots claimed, not yet filled
    std::string strDuringCopy;        // raw bytes written while the next copy is made
    uint32_t dwDuringOffset = 0;
    int nPostsDuringCopy = 0;
    bool bClean = true;  // only the writer's own steps so far
    uint64_t qNow = 1000;  // the reader's clock
    uint64_t qPosted = 0;
    uint64_t qClaims = 0;
    uint64_t qNextLine = 0;
    std::set<std::string> setHanded;
    uint64_t qHanded = 0;
    uint64_t qLost = 0;
    bool bUncounted = false;

    // As the library's writer: claim, count, clear, level, text.
    uint32_t Claim() {
        SRingHeader& r = *pLive;
        const uint32_t s = r.nNextSlot < RING_SLOTS ? r.nNextSlot : r.nNextSlot % RING_SLOTS;
        r.nNextSlot = (s + 1) % RING_SLOTS;
        r.dwReserved1 = (r.dwReserved1 + 1) % RING_CLAIM_WRAP;
        ++qClaims;
        return s;
    }
    void Fill(uint32_t s) {
        SRingSlot& slot = pLive->aSlots[s];
        memset(&slot, 0, sizeof(slot));
        slot.dwLevel = 4;
        snprintf(slot.szText, sizeof(slot.szText), "[Info]|line %llu\n", static_cast<unsigned long long>(qNextLine++));
        ++qPosted;
    }
    void Post() { Fill(Claim()); }
    void FillDelayed() {
        const SClaim& claim = deqClaimed.front();
        // A writer a lap late writes over a newer line in its slot: that line
        // is gone before any reader could see it, and nothing can count it.
        // One later than the reader's wait has had its slot taken for the
        // line of a lap ago logged again; should a lap follow before the
        // reader looks, its own line is gone unseen too.
        if (qClaims - claim.qClaim >= RING_SLOTS || qNow - claim.qTime >= CRingReader::WAIT_MS) bClean = false;
        Fill(claim.nSlot);
        deqClaimed.pop_front();
    }
    void WriteRaw(uint32_t dwOffset, const std::string& str) {
        const uint32_t dwSize = uint32_t(sizeof(SRingHeader));
        dwOffset %= dwSize;
        const size_t n = str.size() < dwSize - dwOffset ? str.size() : dwSize - dwOffset;
        memcpy(reinterpret_cast<char*>(pLive.get()) + dwOffset, str.data(), n);
    }
};

void CheckLine(const SRingHeader& copy, uint32_t dwLevel, const char* pszText) {
    const char* pBegin = reinterpret_cast<const char*>(&copy);
    if (pszText < pBegin || pszText >= pBegin + sizeof(copy)) abort();  // not inside the copy
    const size_t nOffset = size_t(pszText - reinterpret_cast<const char*>(copy.aSlots));
    if (nOffset % RING_SLOT_SIZE != offsetof(SRingSlot, szText)) abort();  // not a slot's text
    const size_t nLength = strnlen(pszText, RING_TEXT_SIZE);
    if (nLength == 0 || nLength == RING_TEXT_SIZE || pszText[nLength - 1] != '\n') abort();
    const std::string strShown = VisibleText(pszText);
    for (size_t i = 0; i < strShown.size(); ++i) {
        const auto b = static_cast<unsigned char>(strShown[i]);
        if ((b < 0x20 || b == 0x7f) && !(b == '\n' && i + 1 == strShown.size())) abort();
        if (b == 0xc2 && i + 1 < strShown.size() && static_cast<unsigned char>(strShown[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(strShown[i + 1]) <= 0x9f)
            abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CScript script(pData, nSize);
    SRun run;
    const uint8_t bFlags = script.Byte();
    // A ring as earlier hosts left it.
    const int nEarlier = script.Byte();
    for (int i = 0; i < nEarlier; ++i) run.Post();
    run.qPosted = 0;  // lines from before the start count as read

    auto fnRead = [&run](void* pDest, uint32_t dwOffset, uint32_t dwCount) {
        if (dwOffset > sizeof(SRingHeader) || dwCount > sizeof(SRingHeader) - dwOffset) abort();
        const char* pBlock = reinterpret_cast<const char*>(run.pLive.get());
        if (dwOffset == offsetof(SRingHeader, aSlots)) {
            // Part of the slots copied, then the block changes under the copy.
            const uint32_t nHalf = dwCount / 2;
            memcpy(pDest, pBlock + dwOffset, nHalf);
            for (; run.nPostsDuringCopy > 0; --run.nPostsDuringCopy) run.Post();
            if (!run.strDuringCopy.empty()) run.WriteRaw(run.dwDuringOffset, run.strDuringCopy);
            run.strDuringCopy.clear();
            memcpy(static_cast<char*>(pDest) + nHalf, pBlock + dwOffset + nHalf, dwCount - nHalf);
            return true;
        }
        memcpy(pDest, pBlock + dwOffset, dwCount);
        return true;
    };
    if (!TakeRingSnapshot(fnRead, *run.pCopy)) abort();
    CRingReader reader(run.pCopy.get());
    reader.Start((bFlags & 1) != 0, run.qNow);
    if (bFlags & 1) run.bClean = false;  // history hands over lines from before the start

    auto fnPoll = [&](uint64_t qStep) {
        run.qNow += qStep;
        if (!TakeRingSnapshot(fnRead, *run.pCopy)) abort();
        const SRingLoss loss = reader.Poll(
            [&](uint32_t dwLevel, const char* pszText) {
                CheckLine(*run.pCopy, dwLevel, pszText);
                ++run.qHanded;
                run.setHanded.insert(pszText);
            },
            run.qNow);
        run.qLost += loss.qOverwritten + loss.nUnfinished;
        run.bUncounted |= loss.bUncounted;
    };

    for (int nSteps = 0; !script.Done() && nSteps < 4096; ++nSteps) {
        switch (script.Byte() % 8) {
            case 0: {  // lines posted
                const int n = script.Byte();
                for (int i = 0; i < n; ++i) run.Post();
                break;
            }
            case 1:  // a slot claimed, filled later
                if (run.deqClaimed.size() < RING_SLOTS) run.deqClaimed.push_back({run.Claim(), run.qClaims, run.qNow});
                break;
            case 2:  // the oldest claimed slot filled
                if (!run.deqClaimed.empty()) run.FillDelayed();
                break;
            case 3: {  // raw bytes anywhere in the block
                const uint32_t dwOffset = script.U32();
                run.WriteRaw(dwOffset, script.Bytes(255));
                run.bClean = false;
                break;
            }
            case 4:  // lines posted while the next copy is made
                run.nPostsDuringCopy = script.Byte();
                break;
            case 5:  // raw bytes written while the next copy is made
                run.dwDuringOffset = script.U32();
                run.strDuringCopy = script.Bytes(255);
                run.bClean = run.bClean && run.strDuringCopy.empty();
                break;
            case 6:  // a header from anywhere
                run.pLive->nNextSlot = script.U32();
                run.pLive->dwReserved1 = script.U32();
                run.bClean = false;
                break;
            default:  // a poll, the clock moved on by up to twice the wait
                fnPoll(script.Byte() * (2 * CRingReader::WAIT_MS / 255));
                break;
        }
    }
    // The writers finish, and the reader looks until every wait is over.
    while (!run.deqClaimed.empty()) run.FillDelayed();
    for (int i = 0; i < 3; ++i) fnPoll(CRingReader::WAIT_MS);

    // Unique texts: a line handed twice (a repeat after a slow writer) still
    // covers one posted line only.
    if (run.bClean && !run.bUncounted && run.setHanded.size() + run.qLost < run.qPosted) abort();
    return 0;
}
